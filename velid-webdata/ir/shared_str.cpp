#include "velid-webdata/ir/shared_str.h"

namespace velid_webdata_ir::shared_str {

namespace {
const std::shared_ptr<const std::string>& empty_text() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}
}  // namespace

SharedStr::SharedStr() : text_(empty_text()) {}
SharedStr::SharedStr(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
SharedStr::SharedStr(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}
SharedStr::SharedStr(const char* text) : text_(std::make_shared<const std::string>(text)) {}

}  // namespace velid_webdata_ir::shared_str
