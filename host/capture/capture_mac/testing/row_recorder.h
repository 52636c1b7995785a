// A source recorder for tests that keeps every event as a row (kind, source
// and its four values, in order) and opens each retention lease as `lease`.
//
//   auto recorder = std::make_shared<testing::RowRecorder>();
//   ...                                   // the capture path records
//   EXPECT_EQ(recorder->rows[0][0], source_recorder::ENCODE_BEGIN);
#pragma once

#include <cstdint>
#include <vector>

#include "host/capture/capture_mac/source_recorder.h"

namespace tavric_host::capture_mac::testing {

class RowRecorder final : public source_recorder::Recorder {
 public:
  explicit RowRecorder(std::uint64_t lease = 1) : lease_(lease) {}
  std::uint64_t retain(std::uint32_t, std::uint32_t, std::uint64_t, std::uint32_t, std::uintptr_t) override {
    return lease_;
  }
  void release(std::uint64_t) override {}
  void event(std::uint64_t kind, std::uint64_t source, std::uint64_t a, std::uint64_t b, std::uint64_t c,
             std::uint64_t d) override {
    rows.push_back({kind, source, a, b, c, d});
  }
  std::vector<std::vector<std::uint64_t>> rows;

 private:
  std::uint64_t lease_;
};

}  // namespace tavric_host::capture_mac::testing
