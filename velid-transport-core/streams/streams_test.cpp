// The stream halves between two real endpoints on loopback: the front
// buffer, framed reads and their limits, stop and finish, and how failures
// of the peer and of the connection are classified.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-transport-core/streams/core_streams.h"
#include "velid-transport-core/streams/stream_io.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid-transport-core/testing/endpoint_pair.h"

namespace velid_transport_core {
namespace {

using platform::runtime::Task;
using stream_io::StreamFailure;

// Both ends of one bidirectional stream: what a_send writes arrives at b_recv, and b_send feeds
// a_recv.
struct Halves {
  CoreSendStream a_send;
  CoreRecvStream a_recv;
  CoreSendStream b_send;
  CoreRecvStream b_recv;
};

Task<Halves> halves(const testing::EndpointPair& pair) {
  auto s = co_await pair.stream();
  co_return Halves{CoreSendStream(s.a_send), CoreRecvStream(s.a_recv), CoreSendStream(s.b_send),
                   CoreRecvStream(s.b_recv)};
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The length field and the payload size are set separately, so a test can announce a frame without
// sending its payload. The field goes out low byte first: 65537 becomes 01 00 01 00.
Bytes frame_bytes(std::uint32_t length_field, std::uint8_t flags, std::size_t payload_len) {
  Bytes out{static_cast<std::uint8_t>(length_field), static_cast<std::uint8_t>(length_field >> 8),
            static_cast<std::uint8_t>(length_field >> 16), static_cast<std::uint8_t>(length_field >> 24), flags};
  out.resize(out.size() + payload_len, 0x61);
  return out;
}

class StreamsTest : public ::testing::Test {
 protected:
  template <typename F>
  void run(F body) {
    // The body is a parameter, not a capture, so it lives in the coroutine's frame. The pair is a
    // local there as well and stays up until the body is done.
    rt_.block_on([](F body) -> Task<void> {
      auto pair = co_await testing::EndpointPair::start();
      co_await body(pair);
    }(std::move(body)));
  }
  // One thread: a spawned task runs up to its first wait before the test
  // goes on, which is how a test knows a read holds its half's lock.
  platform::runtime::Runtime rt_ = platform::runtime::Runtime::current_thread();
};

TEST_F(StreamsTest, FrontBufferComesFirstAndKeepsItsOrder) {
  run([](const testing::EndpointPair& pair) -> Task<void> {
    auto h = co_await halves(pair);
    // Sent before any prepend, yet the reads below must deliver the front bytes ahead of these
    // six.
    EXPECT_TRUE(co_await h.a_send.write_all(text("STREAM")));
    EXPECT_TRUE(co_await h.a_send.write_all(Bytes()));  // touches nothing

    // A front longer than the span: filled from the front alone.
    co_await h.b_recv.prepend(text("front-bytes"));
    // Takes 5 of the 11 front bytes and leaves "-bytes".
    std::array<std::uint8_t, 5> five{};
    EXPECT_TRUE(co_await h.b_recv.read_exact_into(five));
    EXPECT_EQ(Bytes(five.begin(), five.end()), text("front"));
    // An empty span succeeds and consumes nothing, as the next read shows by starting at "-bytes".
    EXPECT_TRUE(co_await h.b_recv.read_exact_into(std::span<std::uint8_t>()));
    // A front shorter than the span: its bytes, then the stream's.
    std::array<std::uint8_t, 9> nine{};
    // Six bytes come from the front and three from the stream, which leaves "EAM" unread.
    EXPECT_TRUE(co_await h.b_recv.read_exact_into(nine));
    EXPECT_EQ(Bytes(nine.begin(), nine.end()), text("-bytesSTR"));

    // read_chunk takes from the front without reading the stream, and a
    // new prepend discards what the front still held.
    co_await h.b_recv.prepend(text("0123456789abcdef"));
    // Ten of the sixteen bytes are returned; "abcdef" stays in front until the next prepend drops
    // it.
    auto first = co_await h.b_recv.read_chunk(10);
    EXPECT_EQ(**first, text("0123456789"));
    co_await h.b_recv.prepend(text("wxyz"));
    // Ten bytes are allowed but four come back, since a chunk is not topped up from the stream.
    auto second = co_await h.b_recv.read_chunk(10);
    EXPECT_EQ(**second, text("wxyz"));
    // The front is empty now, so this read reaches the stream and finds what the nine-byte read
    // left.
    auto third = co_await h.b_recv.read_chunk(10);
    EXPECT_EQ(**third, text("EAM"));
  });
}

TEST_F(StreamsTest, FrameCapsAndBodyLimits) {
  run([](const testing::EndpointPair& pair) -> Task<void> {
    struct Case {
      std::uint32_t cap;
      std::uint32_t length_field;
      const char* error;  // null: the frame reads
    };
    // Most rows sit on a boundary: a length equal to the cap reads, and one more is refused. The
    // row with the largest 32-bit cap shows that the wire maximum still applies when the caller
    // allows more.
    const Case cases[] = {
        {framing::kOpeningFrameCap, 1, nullptr},
        {framing::kOpeningFrameCap, 65'536, nullptr},
        {framing::kOpeningFrameCap, 65'537, "frame too large: 65537 exceeds cap 65536"},
        {1000, 1000, nullptr},
        {1000, 1001, "frame too large: 1001 exceeds cap 1000"},
        {4'294'967'295U, 16'777'217, "frame too large: 16777217 exceeds cap 16777216"},
        {1000, 0, "zero-length frame"},
    };
    for (const Case& c : cases) {
      // Each case gets a fresh stream, because a refused frame leaves its flags byte unread and
      // the next read would start in the wrong place.
      auto h = co_await halves(pair);
      const bool reads = c.error == nullptr;
      // A refused case sends the header alone and does not finish the stream. The error must
      // therefore come from the length field; a reader that waited for the payload would hang.
      EXPECT_TRUE(co_await h.a_send.write_all(frame_bytes(c.length_field, 0x04, reads ? c.length_field - 1 : 0)));
      auto f = co_await h.b_recv.read_one_frame_capped(c.cap);
      // GoogleTest's own ASSERT macros use a plain return, which a coroutine may not contain. The
      // check has to stop the test here, since the result is dereferenced below.
      CO_ASSERT((f.has_value()) == (reads));
      if (reads) {
        EXPECT_EQ(f->flags, 0x04);
        EXPECT_EQ(f->payload.size(), c.length_field - 1);
      } else {
        EXPECT_EQ(f.error().message(), c.error);
      }
    }

    // An over-limit body frame is consumed whole, and the next one reads.
    auto h = co_await halves(pair);
    // The length field is one more than the payload because it counts the flags byte.
    Bytes wire = frame_bytes(70'001, 0x00, 70'000);
    const Bytes next = *framing::encode_frame(text("next"), framing::FLAG_END_STREAM);
    wire.insert(wire.end(), next.begin(), next.end());
    // Both frames go out in one write, so skipping a byte too many or too few would garble the
    // header of the second.
    EXPECT_TRUE(co_await h.a_send.write_all(wire));
    auto over = co_await h.b_recv.read_body_frame(65'536);
    CO_ASSERT(over);
    // The report counts payload bytes, so the limit of 65536 appears as 65535.
    EXPECT_EQ(std::get<framing::FrameOverLimit>(over->body), (framing::FrameOverLimit{70'000, 65'535}));
    auto body = co_await h.b_recv.read_body_frame(65'536);
    CO_ASSERT(body);
    EXPECT_EQ(body->flags, framing::FLAG_END_STREAM);
    EXPECT_EQ(std::get<Bytes>(body->body), text("next"));

    auto huge = co_await halves(pair);
    // One above the wire maximum, with no payload behind it: the reader must refuse at once and
    // not try to skip 16 MiB.
    EXPECT_TRUE(co_await huge.a_send.write_all(frame_bytes(16'777'217, 0, 0)));
    auto refused = co_await huge.b_recv.read_body_frame(65'536);
    EXPECT_EQ(refused.error().message(), std::string("frame too large: 16777217 exceeds the wire maximum 16777216"));
  });
}

TEST_F(StreamsTest, EndsAndFinishes) {
  run([](const testing::EndpointPair& pair) -> Task<void> {
    auto h = co_await halves(pair);
    // Half of a length field, so the frame read runs out before it knows any length.
    Bytes two_of_four(2, 0x10);
    EXPECT_TRUE(co_await h.a_send.write_all(two_of_four));
    EXPECT_TRUE(co_await h.a_send.finish());
    auto again = co_await h.a_send.finish();
    CO_ASSERT(!(again));
    // Finishing twice is a local error, not a reset, a stop or a lost connection, so it has no
    // classification. The QUIC layer's error is still there as the source, as checked next.
    EXPECT_FALSE(StreamFailure::of(again.error()));
    CO_ASSERT((again.error().source<platform::p2p::Error>()) != (nullptr));
    EXPECT_EQ(again.error().source<platform::p2p::Error>()->kind, platform::p2p::ErrorKind::closed_stream);

    auto f = co_await h.b_recv.read_one_frame_capped(framing::kOpeningFrameCap);
    CO_ASSERT(!(f));
    EXPECT_EQ(f.error().message(), std::string("stream ended with 2 bytes remaining"));
    // A clean end before a frame begins names all four.
    auto g = co_await h.b_recv.read_one_frame_capped(framing::kOpeningFrameCap);
    // The failed read used up the two bytes that had arrived, and this one starts again with an
    // empty length field, so all four are missing.
    EXPECT_EQ(g.error().message(), std::string("stream ended with 4 bytes remaining"));
  });
}

TEST_F(StreamsTest, StopWhileAReadWaitsAndStopCodeBounds) {
  run([](const testing::EndpointPair& pair) -> Task<void> {
    auto h = co_await halves(pair);
    // The lambda captures nothing and takes the handle as a parameter, so the coroutine owns its
    // copy. That copy shares the lock with h.b_recv, which is what makes the stop below find it
    // taken.
    auto reader = platform::runtime::spawn([](CoreRecvStream recv) -> Task<Result<Bytes>> {
      Bytes four(4);
      auto r = co_await recv.read_exact_into(four);
      if (!r) co_return std::unexpected(r.error());
      co_return four;
    }(h.b_recv));
    co_await platform::runtime::yield_now();  // the reader now waits, holding the lock
    auto busy = h.b_recv.stop(1);
    CO_ASSERT(!(busy));
    EXPECT_EQ(busy.error().message(), std::string("recv stream is busy"));
    EXPECT_TRUE(co_await h.a_send.write_all(text("data")));
    auto read = co_await reader;
    // Two layers are checked: the task's own outcome, then the result of the read inside it.
    CO_ASSERT(read && *read);
    EXPECT_EQ(**read, text("data"));  // the read went on unaffected

    // QUIC carries error codes as variable-length integers whose largest value is 2^62 - 1, so
    // this is the first code that does not fit.
    auto too_big = h.b_recv.stop(std::uint64_t{1} << 62);
    CO_ASSERT(!(too_big));
    EXPECT_EQ(too_big.error().source<platform::p2p::Error>()->kind, platform::p2p::ErrorKind::bounds);
    // The refused stop must have had no effect, so the peer can still send and this half can still
    // receive.
    EXPECT_TRUE(co_await h.a_send.write_all(text("more")));
    Bytes more(4);
    EXPECT_TRUE(co_await h.b_recv.read_exact_into(more));  // still receiving
    EXPECT_EQ(more, text("more"));
    // The largest code that fits is accepted.
    EXPECT_TRUE(h.b_recv.stop((std::uint64_t{1} << 62) - 1));
  });
}

TEST_F(StreamsTest, PeerResetStopAndLostConnectionAreClassified) {
  run([](const testing::EndpointPair& pair) -> Task<void> {
    // The peer resets its side with 7: the byte reader's error carries Reset(7).
    auto r = co_await halves(pair);
    EXPECT_TRUE(co_await r.a_send.reset(7));
    stream_io::VelidRead reader(std::make_shared<CoreRecvStream>(r.b_recv));
    std::array<std::uint8_t, 8> buf{};
    // The reset reaches the reader as a failed chunk read, which other() turns into an IoError
    // with the classification attached.
    auto read = co_await reader.read(buf);
    CO_ASSERT(!(read));
    EXPECT_EQ(read.error().kind, stream_io::IoError::Kind::Other);
    CO_ASSERT(read.error().custom);
    EXPECT_EQ(read.error().custom->failure.debug(), std::string("Reset(7)"));
    // Makes the I/O error a link of a general chain again, where the classification must survive.
    EXPECT_EQ(StreamFailure::of(stream_io::to_error(read.error())), StreamFailure::reset(7));

    // The peer stops reading with 9: writes fail as Stopped(9).
    auto s = co_await halves(pair);
    EXPECT_TRUE(s.b_recv.stop(9));
    // Waits until the stop has arrived. Without this step the write below could be accepted before
    // the sender knows of the stop.
    auto code = co_await s.a_send.stopped();
    CO_ASSERT(code);
    EXPECT_EQ(*code, std::optional<std::uint64_t>(9));
    auto w = co_await s.a_send.write_all(Bytes(1024, 1));
    CO_ASSERT(!w);
    EXPECT_EQ(StreamFailure::of(w.error()), StreamFailure::stopped(9));
    EXPECT_EQ(StreamFailure::of(w.error())->debug(), std::string("Stopped(9)"));

    // The connection goes: a read's error, three causes deep, is ConnectionLost.
    auto l = co_await halves(pair);
    // One side closes the connection, and the other side's read has to notice.
    EXPECT_TRUE(pair.a_conn.close(0, "bye"));
    Bytes one(1);
    auto lost = co_await l.b_recv.read_exact_into(one);
    CO_ASSERT(!(lost));
    // Three layers of context lie over the transport error, so the search has to walk down the
    // chain instead of looking at the outermost link alone.
    const Error deep = lost.error().context("reading the reply").context("call failed").context("client");
    EXPECT_EQ(StreamFailure::of(deep), StreamFailure::connection_lost());
    EXPECT_EQ(StreamFailure::of(deep)->debug(), std::string("ConnectionLost"));
    // A plain failure, and an I/O error wrapping nothing classified, say nothing.
    EXPECT_FALSE(StreamFailure::of(Error("plain").context("outer")));
    // Here the chain does hold an IoError, but with an empty custom field, so the search passes it
    // by and finds nothing.
    EXPECT_FALSE(StreamFailure::of(stream_io::to_error(stream_io::other(Error("io")))));
  });
}

// A chunk source that counts its reads.
class CountingSource final : public stream_io::ChunkRead {
 public:
  explicit CountingSource(Bytes chunk) : chunk_(std::move(chunk)) {}
  Task<Result<std::optional<Bytes>>> read_chunk(std::size_t max) override {
    // Counts the calls that report the end as well as the one that delivers the chunk.
    ++reads;
    // Remembers the last size asked for, which shows the reader's minimum request.
    asked = max;
    // The whole chunk is handed out once, whatever max says; later calls report the end of the
    // stream.
    if (done_) co_return std::optional<Bytes>();
    done_ = true;
    co_return std::optional<Bytes>(chunk_);
  }
  int reads = 0;
  std::size_t asked = 0;

 private:
  Bytes chunk_;
  bool done_ = false;
};

// A sink that records its chunks and finishes, and can be told to fail its writes.
class CountingSink final : public stream_io::ChunkWrite {
 public:
  Task<Result<void>> write_chunk(Bytes bytes) override {
    // Recorded before the failure check, so a refused chunk also appears in the list.
    written.push_back(std::move(bytes));
    if (fail_writes) co_return fail("write refused");
    co_return Result<void>{};
  }
  Task<Result<void>> finish() override {
    ++finishes;
    co_return Result<void>{};
  }
  std::vector<Bytes> written;
  int finishes = 0;
  bool fail_writes = false;
};

TEST(ByteAdapters, ReaderKeepsTheSurplusAndWriterAcceptsWholeChunks) {
  auto rt = platform::runtime::Runtime::current_thread();
  rt.block_on([]() -> Task<void> {
    Bytes chunk(100);
    // Distinct values make a lost, repeated or reordered byte show up in the final comparison.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i);
    auto source = std::make_shared<CountingSource>(chunk);
    stream_io::VelidRead reader(source);
    Bytes got;
    std::array<std::uint8_t, 10> dst{};
    auto n = co_await reader.read(dst);
    EXPECT_EQ(*n, 10U);
    // The source gave 100 bytes and 10 were placed, so 90 wait in the reader.
    EXPECT_EQ(reader.leftover(), 90U);
    EXPECT_EQ(source->asked, 16'384U);  // at least 16 KiB asked of the stream
    got.insert(got.end(), dst.begin(), dst.end());
    // Nine reads of 10 bytes use up those 90 exactly.
    for (int i = 0; i < 9; ++i) {
      auto m = co_await reader.read(dst);
      EXPECT_EQ(*m, 10U);
      got.insert(got.end(), dst.begin(), dst.end());
    }
    EXPECT_EQ(source->reads, 1);  // the nine came from the leftover
    EXPECT_EQ(got, chunk);
    // With nothing left over, the reader asks the source a second time, is told of the end and
    // returns 0.
    EXPECT_EQ(*(co_await reader.read(dst)), 0U);  // the end of the stream

    auto sink = std::make_shared<CountingSink>();
    stream_io::VelidWrite writer(sink);
    // An empty write returns 0 and must not reach the sink, as the empty list confirms.
    EXPECT_EQ(*(co_await writer.write(std::span<const std::uint8_t>())), 0U);
    EXPECT_TRUE(sink->written.empty());
    EXPECT_EQ(*(co_await writer.write(chunk)), 100U);
    // Ending the writer is passed on as one finish of the sink.
    EXPECT_TRUE(co_await writer.shutdown());
    EXPECT_EQ(sink->finishes, 1);
    sink->fail_writes = true;
    auto w = co_await writer.write(chunk);
    CO_ASSERT(!(w));
    EXPECT_EQ(w.error().message, std::string("write refused"));
    // The sink's error has no stream failure among its causes, so only the message comes through.
    EXPECT_FALSE(w.error().custom);
  }());
}

}  // namespace
}  // namespace velid_transport_core
