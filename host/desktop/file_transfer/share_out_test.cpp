#include "host/desktop/file_transfer/share_out.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "host/desktop/file_transfer/clip_image_rx.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::file_transfer {
namespace {

namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;

// Takes at most `step` bytes a write, as a congested stream does; fails
// every write once `fail_after` messages went through.
struct RecordingWriter {
  Bytes bytes;
  std::size_t step = 7'000;
  std::size_t flushes = 0;
  std::optional<std::size_t> fail_after;
  rt::Task<std::expected<std::size_t, carrier::LaneIoError>> write(std::span<const std::uint8_t> b) {
    if (fail_after && flushes >= *fail_after) co_return std::unexpected(carrier::LaneIoError{"stream reset"});
    const std::size_t n = std::min(b.size(), step);
    bytes.insert(bytes.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  rt::Task<std::expected<void, carrier::LaneIoError>> flush() {
    ++flushes;
    co_return std::expected<void, carrier::LaneIoError>{};
  }
  // The framed messages written, unframed.
  std::vector<Bytes> messages() const {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
      const std::size_t n = (std::size_t{bytes[at]} << 24U) | (std::size_t{bytes[at + 1]} << 16U) |
                            (std::size_t{bytes[at + 2]} << 8U) | bytes[at + 3];
      out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
      at += 4 + n;
    }
    return out;
  }
};

std::uint64_t be(const Bytes& m, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8U) | m[at + i];
  return v;
}

class ShareOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  ShareResult send(
      RecordingWriter& w, const std::filesystem::path& path, std::function<bool()> permitted = [] { return true; }) {
    auto runtime = rt::Runtime::virtual_time();
    return runtime.block_on(send_file_to_viewer(w, path, *shares_, std::move(permitted)));
  }
  std::shared_ptr<ShareOut> shares_ = ShareOut::create();
  test_support::ScratchDir dir_{"tavric-share-out"};
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(ShareOutTest, WriteFramedPrefixesTheLengthAndFlushes) {
  RecordingWriter w;
  w.step = 3;
  const Bytes payload{1, 2, 3, 4, 5, 6};
  auto runtime = rt::Runtime::virtual_time();
  ASSERT_TRUE(runtime.block_on(write_framed(w, payload)));
  EXPECT_EQ(w.bytes, (Bytes{0, 0, 0, 6, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(w.flushes, 1U);
}

// The viewer reassembles exactly the file's bytes: offer with the size,
// chunks of at most 48 KiB, done; an empty file is an offer and a done.
TEST_F(ShareOutTest, AFileArrivesWholeInChunksAfterItsOffer) {
  std::string content(3 * kShareChunk + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  const auto path = dir_.write("report.pdf", content);
  const auto empty = dir_.write("empty", "");
  RecordingWriter w;
  ASSERT_TRUE(send(w, path));
  ASSERT_TRUE(send(w, empty));
  const auto m = w.messages();
  ASSERT_EQ(m.size(), 1 + 4 + 1 + 2U);
  EXPECT_EQ(m[0][0], 0xF1);
  EXPECT_EQ(m[0][1], 1);
  const auto id = be(m[0], 2, 4);
  ASSERT_EQ(be(m[0], 6, 4), 10U);
  EXPECT_EQ(std::string(m[0].begin() + 10, m[0].begin() + 20), "report.pdf");
  EXPECT_EQ(be(m[0], 20, 8), content.size());
  std::string got;
  for (std::size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(m[i][1], 2);
    EXPECT_EQ(be(m[i], 2, 4), id);
    EXPECT_LE(m[i].size() - 6, kShareChunk);
    got.append(m[i].begin() + 6, m[i].end());
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(m[5], (Bytes{0xF1, 3, m[0][2], m[0][3], m[0][4], m[0][5]}));
  EXPECT_EQ(be(m[6], 10 + 5, 8), 0U) << "the empty file's offer says 0 bytes";
  EXPECT_EQ(m[7][1], 3);
  EXPECT_NE(be(m[6], 2, 4), id) << "every share-out has an id of its own";
  EXPECT_EQ(log_->count("share-out: file sent to viewer"), 2U);
}

// How far the process has read the file at `path`: the offset of the
// descriptor open on it (0 when none is).
std::uint64_t read_offset(const std::filesystem::path& path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::uint64_t pos = 0;
    if (info >> key >> pos && key == "pos:") return pos;
  }
  return 0;
}

// A viewer slower than the disk: every message waits a while before the
// lane takes it, and at that moment the writer notes how far the sender has
// read the file beyond the file bytes the lane took.
struct SlowViewer {
  std::filesystem::path file;
  Bytes bytes;
  std::uint64_t data_taken = 0;
  std::vector<std::uint64_t> lead;  // per chunk message
  rt::Task<std::expected<std::size_t, carrier::LaneIoError>> write(std::span<const std::uint8_t> b) {
    co_await rt::sleep(std::chrono::milliseconds(5));
    if (b.size() > 5 && b[4] == 0xF1 && b[5] == 2) {
      lead.push_back(read_offset(file) - data_taken);
      data_taken += b.size() - 10;
    }
    bytes.insert(bytes.end(), b.begin(), b.end());
    co_return b.size();
  }
  rt::Task<std::expected<void, carrier::LaneIoError>> flush() { co_return std::expected<void, carrier::LaneIoError>{}; }
};

// Files of every shape against a slow viewer: the bytes arrive intact in
// full chunks (the last one short, never an empty one), and the sender has
// read exactly one chunk ahead of the one the lane is taking, no further:
// two chunks are all it holds however slow the viewer is.
TEST_F(ShareOutTest, ASlowViewerGetsTheWholeFileWithOneChunkReadAhead) {
  constexpr std::size_t C = kShareChunk;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, C - 1, C, C + 1, 3 * C, 3 * C + 123}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) & 0xFF);
    const auto path = dir_.write("slow-" + std::to_string(size), content);
    SlowViewer viewer{.file = std::filesystem::path(path)};
    auto runtime = rt::Runtime::virtual_time();
    ASSERT_TRUE(runtime.block_on(send_file_to_viewer(viewer, path, *shares_, [] { return true; })));
    RecordingWriter unframe;
    unframe.bytes = viewer.bytes;
    const auto m = unframe.messages();
    const std::size_t chunks = (size + C - 1) / C;
    ASSERT_EQ(m.size(), chunks + 2);
    EXPECT_EQ(be(m[0], 10 + be(m[0], 6, 4), 8), size);
    std::string got;
    for (std::size_t i = 1; i <= chunks; ++i) {
      ASSERT_EQ(m[i][1], 2);
      EXPECT_EQ(m[i].size() - 6, i < chunks ? C : size - (chunks - 1) * C);
      got.append(m[i].begin() + 6, m[i].end());
    }
    EXPECT_EQ(got, content);
    EXPECT_EQ(m.back()[1], 3);
    ASSERT_EQ(viewer.lead.size(), chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
      EXPECT_EQ(viewer.lead[i], std::min<std::uint64_t>(size - i * C, 2 * C)) << "chunk " << i;
    }
  }
}

TEST_F(ShareOutTest, NamesThatAreNotUtf8ArriveAsFile) {
  const auto path = dir_.write("caf\xE9.txt", "x");
  RecordingWriter w;
  ASSERT_TRUE(send(w, path));
  const auto offer = w.messages().at(0);
  ASSERT_EQ(be(offer, 6, 4), 4U) << "the name is \"file\", nothing of the original kept";
  EXPECT_EQ(std::string(offer.begin() + 10, offer.begin() + 14), "file");
}

TEST_F(ShareOutTest, UnreadableTooLargeAndUnpermittedFilesSendNothing) {
  RecordingWriter w;
  const auto missing = send(w, dir_.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ShareError::Kind::unreadable);
  const auto folder = send(w, dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ShareError::Kind::unreadable);
  // A FIFO shared by mistake is refused at once, not waited on until something writes into it.
  const auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto piped = send(w, fifo);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().kind, ShareError::Kind::unreadable);
  EXPECT_NE(piped.error().text.find("not a regular file"), std::string::npos) << piped.error().text;

  const auto sparse = dir_.path() / "sparse";
  const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxShareOut + 1)), 0);
  ::close(fd);
  EXPECT_TRUE(send(w, sparse));
  EXPECT_EQ(log_->count("share-out refused — file exceeds max share size"), 1U);

  const auto small = dir_.write("small", "abc");
  EXPECT_TRUE(send(w, small, [] { return false; }));
  EXPECT_TRUE(w.bytes.empty());

  int checks = 0;
  EXPECT_TRUE(send(w, small, [&] { return ++checks < 3; }));  // control lost after the first chunk
  ASSERT_EQ(w.messages().size(), 2U);
  EXPECT_EQ(w.messages()[1][1], 2) << "no done once the viewer lost the right";
}

TEST_F(ShareOutTest, AWriteErrorEndsTheSendAsAWriteError) {
  const auto path = dir_.write("a", std::string(kShareChunk * 2, 'a'));
  RecordingWriter w;
  w.fail_after = 2;
  const auto r = send(w, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ShareError::Kind::write);
  EXPECT_EQ(r.error().text, "stream reset");
}

// A writer that takes the offer and the first chunk, then never completes a
// write: the session ends while a share waits on it.
struct StuckWriter {
  std::size_t flushes = 0;
  rt::Task<std::expected<std::size_t, carrier::LaneIoError>> write(std::span<const std::uint8_t> b) {
    if (flushes >= 2) co_await rt::sleep_forever();
    co_return b.size();
  }
  rt::Task<std::expected<void, carrier::LaneIoError>> flush() {
    ++flushes;
    co_return std::expected<void, carrier::LaneIoError>{};
  }
};

// The share given up after a second, as the session's end drops it; true when it had not ended by then.
rt::Task<bool> share_given_up(StuckWriter& w, std::filesystem::path path, ShareOut& ids) {
  auto ended =
      co_await rt::timeout(std::chrono::seconds(1), send_file_to_viewer(w, std::move(path), ids, [] { return true; }));
  co_return !ended.has_value();
}

TEST_F(ShareOutTest, AShareCutShortIsLoggedOnceWithHowFarItGot) {
  const auto path = dir_.write("cut.bin", std::string(kShareChunk * 3, 'c'));
  const std::string sent_one = "sent=" + std::to_string(kShareChunk);
  const auto cut_lines = [&] {
    std::vector<std::string> out;
    for (const auto& line : log_->lines())
      if (line.starts_with("share-out cut: ")) out.push_back(line);
    return out;
  };
  enum class End { write_fails, right_lost, session_ends };
  const std::pair<const char*, End> cases[] = {
      {"the lane's write fails", End::write_fails},
      {"the viewer loses the right to it", End::right_lost},
      {"the session ends with the share in flight", End::session_ends},
  };
  for (const auto& [what, end] : cases) {
    SCOPED_TRACE(what);
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    switch (end) {
      case End::write_fails: {
        RecordingWriter w;
        w.step = kShareChunk * 4;
        w.fail_after = 2;  // the offer and one chunk go
        EXPECT_FALSE(send(w, path));
        break;
      }
      case End::right_lost: {
        RecordingWriter w;
        w.step = kShareChunk * 4;
        int checks = 0;
        EXPECT_TRUE(send(w, path, [&] { return ++checks < 2; }));
        break;
      }
      case End::session_ends: {
        StuckWriter w;
        auto runtime = rt::Runtime::virtual_time();
        EXPECT_TRUE(runtime.block_on(share_given_up(w, path, *shares_))) << "the share did not wait on the stuck lane";
        break;
      }
    }
    const auto lines = cut_lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("cut.bin"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(sent_one), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("size=" + std::to_string(kShareChunk * 3)), std::string::npos) << lines[0];
    EXPECT_EQ(log_->count("share-out: file sent to viewer"), 0U);
  }
  // A share that finishes is not a cut.
  log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  RecordingWriter whole;
  EXPECT_TRUE(send(whole, path));
  EXPECT_TRUE(cut_lines().empty());
  EXPECT_EQ(log_->count("share-out: file sent to viewer"), 1U);
}

TEST_F(ShareOutTest, SharedPathsReachEverySubscribedSession) {
  auto first = shares_->subscribe();
  auto second = shares_->subscribe();
  shares_->share_file("/tmp/a.txt");
  EXPECT_EQ(first.try_recv().value(), "/tmp/a.txt");
  EXPECT_EQ(second.try_recv().value(), "/tmp/a.txt");
  EXPECT_EQ(log_->count("share-out: offering file to viewers"), 1U);
}

// Pasted images: 1 byte to 32 MiB, handed over whole and only when every
// declared byte came.
TEST(ClipImageRxTest, ImagesAreHandedOverWholeOrNotAtAll) {
  std::vector<Bytes> got;
  ClipImageRx rx([&](Bytes b) { got.push_back(std::move(b)); });
  const auto begin = [](std::uint32_t id, std::uint64_t size) {
    Bytes m{0xF2, 1, 0, 0, 0, static_cast<std::uint8_t>(id)};
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    return m;
  };
  const auto chunk = [](std::uint32_t id, Bytes data) {
    Bytes m{0xF2, 2, 0, 0, 0, static_cast<std::uint8_t>(id)};
    m.insert(m.end(), data.begin(), data.end());
    return m;
  };
  const auto done = [](std::uint32_t id) { return Bytes{0xF2, 3, 0, 0, 0, static_cast<std::uint8_t>(id)}; };

  rx.on_frame(begin(1, 3));
  rx.on_frame(chunk(2, {9}));  // another id
  rx.on_frame(chunk(1, {1, 2}));
  rx.on_frame(done(1));  // short: dropped
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(rx.active());

  rx.on_frame(begin(3, kMaxClipImage));
  Bytes big(kMaxClipImage / 2, 7);
  rx.on_frame(chunk(3, big));
  rx.on_frame(chunk(3, big));
  rx.on_frame(done(3));
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].size(), kMaxClipImage);

  for (const std::uint64_t size : {std::uint64_t{0}, kMaxClipImage + 1}) {
    rx.on_frame(begin(4, size));
    EXPECT_FALSE(rx.active());
  }
  rx.on_frame(begin(5, 2));
  rx.on_frame(chunk(5, {1, 2, 3}));  // beyond the size
  EXPECT_FALSE(rx.active());
  rx.on_frame(begin(6, 2));
  rx.on_frame(Bytes{0xF2, 4});
  EXPECT_FALSE(rx.active());
  EXPECT_EQ(got.size(), 1U);
}

}  // namespace
}  // namespace tavric_host::file_transfer
