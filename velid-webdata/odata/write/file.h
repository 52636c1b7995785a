// The file actions of a set that stores files: saveFile, renameFile,
// removeFile and removeFileVersion, bound to the set and planned into the
// request's group from the file's rows as read first.
//
//   file::action_file(engine, planning, files, path::Builtin::SaveFile, {&record});
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "strict-json/value.h"
#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/write/plan.h"

namespace velid_webdata_odata::write::file {

// The action's parameters as the body gives them; null when absent.
struct FileArgs {
  const strict_json::BufferedValue* file = nullptr;
  const strict_json::BufferedValue* new_name = nullptr;
  const strict_json::BufferedValue* new_type = nullptr;
  const strict_json::BufferedValue* new_format = nullptr;
  const strict_json::BufferedValue* version = nullptr;
};

// 404 FileNotFound.
ODataError file_not_found(std::string message);

// listFileVersions, getFileVersion and hasFileVersion: called with GET.
bool is_function(path::Builtin kind);
// "File={...},Version=@v" split at its top-level commas into names and
// values, both trimmed.
std::expected<std::vector<std::pair<std::string, std::string>>, ODataError> split_args(std::string_view text);
// A file function's answer: made here (hasFileVersion), or the read of the
// set that answers it (listFileVersions, getFileVersion).
using FunctionAnswer = std::variant<Response, Request>;
std::expected<FunctionAnswer, ODataError> file_function(const Engine& engine, const Request& request,
                                                        const EntitySet& set, path::Builtin kind, std::string_view args,
                                                        std::string_view query);

std::expected<void, ODataError> action_file(const Engine& engine, Planning& planning, const EntitySet& set,
                                            path::Builtin kind, const FileArgs& args);

}  // namespace velid_webdata_odata::write::file
