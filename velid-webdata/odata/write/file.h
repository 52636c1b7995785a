// The file actions of a set that stores files: saveFile, renameFile,
// removeFile and removeFileVersion, bound to the set and planned into the
// request's group from the file's rows as read first.
//
//   file::action_file(engine, planning, files, path::Builtin::SaveFile, {&record});
#pragma once

#include <string>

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

std::expected<void, ODataError> action_file(const Engine& engine, Planning& planning, const EntitySet& set,
                                            path::Builtin kind, const FileArgs& args);

}  // namespace velid_webdata_odata::write::file
