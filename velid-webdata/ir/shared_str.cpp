/*
 * Allocates the shared text for each converting constructor and keeps one static empty string, so
 * that str() can return a reference when nothing is allocated.
 */
#include "velid-webdata/ir/shared_str.h"

namespace velid_webdata_ir::shared_str {

const std::string& SharedStr::empty_text() {
  static const std::string empty;
  return empty;
}

SharedStr::SharedStr(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
SharedStr::SharedStr(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}
SharedStr::SharedStr(const char* text) : text_(std::make_shared<const std::string>(text)) {}

}  // namespace velid_webdata_ir::shared_str
