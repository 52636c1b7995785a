// The viewer's end of a "wt" session's bulk lane in tests: the session's
// carrier over a fake WebTransport session with the viewer's bidirectional
// stream already open, the upload messages a viewer sends, and what the host
// wrote back on the stream, cut into its messages.
//
//   BulkViewer viewer;                        // run the lane over viewer.carrier
//   viewer.from_viewer->bulk(offer(1, "report.pdf", 5));
//   viewer.from_viewer->bulk(upload_message(2, 1, "hello"));
//   viewer.from_viewer->bulk(upload_message(3, 1));
//   viewer.from_viewer->end();
//   EXPECT_EQ(viewer.sent().size(), 3U);      // e.g. a shared file's offer, chunk and done
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/testing/viewer_stream.h"
#include "host/carriers/carrier_web_wt/testing/fake_wt_session.h"
#include "host/carriers/carrier_web_wt/web_wt_carrier.h"
#include "host/carriers/carrier_web_wt/wt_session.h"

namespace tavric_host::host_control_facade::wt_session::testing {

using BulkBytes = std::vector<std::uint8_t>;

// `v` as `width` bytes, most significant first, at the end of `out`.
inline void append_big_endian(BulkBytes& out, std::uint64_t v, int width) {
  for (int i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A viewer's upload message: 0xF1 and `type`, the upload's id, then `rest`.
inline BulkBytes upload_message(std::uint8_t type, std::uint32_t id, std::string_view rest = {}) {
  BulkBytes m{0xF1, type};
  append_big_endian(m, id, 4);
  m.insert(m.end(), rest.begin(), rest.end());
  return m;
}

// The offer that opens upload `id`: the file's name and its size.
inline BulkBytes offer(std::uint32_t id, std::string_view name, std::uint64_t size) {
  BulkBytes m = upload_message(1, id);
  append_big_endian(m, name.size(), 4);
  m.insert(m.end(), name.begin(), name.end());
  append_big_endian(m, size, 8);
  return m;
}

struct BulkViewer {
  std::shared_ptr<carrier_web_wt::testing::FakeWtSession> wt =
      std::make_shared<carrier_web_wt::testing::FakeWtSession>();
  carrier_web_wt::WebWtCarrier carrier = carrier_web_wt::WebWtCarrier::create(wt, nullptr);
  std::shared_ptr<carrier_web_wt::testing::FakeSendStream> to_viewer =
      std::make_shared<carrier_web_wt::testing::FakeSendStream>(4);
  std::shared_ptr<ViewerStream> from_viewer = std::make_shared<ViewerStream>();

  BulkViewer() { wt->viewer_opens_bi(carrier_web_wt::BiStreams{to_viewer, from_viewer}); }

  // The host's messages on the lane, unframed.
  std::vector<BulkBytes> sent() const {
    const BulkBytes b = to_viewer->data();
    std::vector<BulkBytes> out;
    for (std::size_t at = 0; at + 4 <= b.size();) {
      const std::size_t n =
          (std::size_t{b[at]} << 24U) | (std::size_t{b[at + 1]} << 16U) | (std::size_t{b[at + 2]} << 8U) | b[at + 3];
      out.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       b.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
      at += 4 + n;
    }
    return out;
  }
};

}  // namespace tavric_host::host_control_facade::wt_session::testing
