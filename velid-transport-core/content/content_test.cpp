#include "velid-transport-core/content/content.h"

#include <gtest/gtest.h>

namespace velid_transport_core::content {
namespace {

TEST(ContentPending, Renderings) {
  EXPECT_EQ((CoreContentPending{"ab12", 100, 40, CoreDownloadStatus::Downloading}).to_string(),
            "content pending: ab12 (40/100 bytes, downloading)");
  struct Case {
    CoreDownloadStatus status;
    const char* text;
  };
  for (const auto& c : {Case{CoreDownloadStatus::Queued, "queued"}, Case{CoreDownloadStatus::NoProvider, "no_provider"},
                        Case{CoreDownloadStatus::Complete, "complete"}}) {
    EXPECT_EQ(to_string(c.status), c.text);
  }
  EXPECT_EQ((CoreContentPending{"h", 1, 0, CoreDownloadStatus::Queued}).debug(),
            "CoreContentPending { hash: \"h\", content_len: 1, bytes_local: 0, status: queued }");
}

}  // namespace
}  // namespace velid_transport_core::content
