/*
 * Turns the OpenSSL error queue into Error values and copies memory BIO contents into strings.
 */
#include "platform/crypto/internal/openssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>

namespace platform::crypto::internal {

Error openssl_error(ErrorCode code, std::string_view what) {
  std::string message(what);
  // ERR_get_error takes the oldest entry, usually the root cause; the rest are dropped below.
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    message += " (";
    message += buf;
    message += ")";
  }
  if (!message.empty() && message.back() != '.') message += '.';
  ERR_clear_error();
  return Error{code, std::move(message)};
}

void clear_openssl_errors() { ERR_clear_error(); }

std::string bio_to_string(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return {};
  // The bytes belong to the BIO, so they are copied before it can be freed.
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace platform::crypto::internal
