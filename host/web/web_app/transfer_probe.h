// A measuring route for the file transfers' speed: off unless the test
// switch TAVRIC_TEST_TRANSFER_FILE names an absolute file. Then
// "GET /transfer-probe" answers that file's bytes, and
// "POST /transfer-probe" stores the request body beside it as
// "<file>.posted", both over the same listener, TLS and HTTP version the
// viewer's page uses. The bench sets it to compare a share-out and an upload
// on the bulk lane with plain HTTPS; no release build turns it on.
//
//   if (auto probe = web_app::transfer_probe_from_env()) local.push(Router("transfer-probe")...);
#pragma once

#include <filesystem>
#include <optional>

#include "platform/env/env.h"
#include "platform/http/handler.h"

namespace tavric_host::web_app {

// The file named by the switch's value: absolute, else nothing (an unset,
// empty or relative value leaves the route out).
std::optional<std::filesystem::path> transfer_probe_file(const platform::env::Value& value);

// Answers the file whole (404 when it cannot be read).
platform::http::HandlerPtr transfer_probe_get(std::filesystem::path file);
// Writes the body to "<file>.posted", answering the byte count (500 when the
// file cannot be written, 400 when the body breaks off).
platform::http::HandlerPtr transfer_probe_post(std::filesystem::path file);

}  // namespace tavric_host::web_app
