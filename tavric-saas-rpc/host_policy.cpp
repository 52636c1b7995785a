/*
 * Reads the policy document in two stages, JSON text to a value tree and the tree to structs
 * through the Record descriptions, and hands back either the whole policy or one error text. The
 * values themselves are not judged here.
 */
#include "tavric-saas-rpc/host_policy.h"

#include "strict-json/de.h"
#include "strict-json/record.h"
#include "strict-json/value.h"

namespace strict_json::record {

// Also used for each entry of the outer policy's list, so an entry may be an object or a
// two-element array whichever form surrounds it.
template <>
struct Record<tavric_saas_rpc::OidcIssuerPolicy> {
  using P = tavric_saas_rpc::OidcIssuerPolicy;
  static constexpr std::string_view expected = "struct OidcIssuerPolicy";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&P::issuer>("issuer", Presence::required),
                                                 field<&P::client_id>("client_id", Presence::required));
};

template <>
struct Record<tavric_saas_rpc::HostPolicy> {
  using P = tavric_saas_rpc::HostPolicy;
  static constexpr std::string_view expected = "struct HostPolicy";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&P::version>("version", Presence::required), field<&P::oidc>("oidc", Presence::required));
};

}  // namespace strict_json::record

namespace tavric_saas_rpc {

std::expected<HostPolicy, std::string> read_host_policy(std::string_view body) {
  strict_json::Document doc(body);
  strict_json::de::Reader reader(body);
  auto root = reader.read_document(doc);
  if (!root) return std::unexpected(root.error().to_string());
  auto policy = strict_json::record::read_record<HostPolicy>(*root);
  if (!policy) return std::unexpected(reader.fix_position(std::move(policy.error())).to_string());
  // Comes last, so an error in the fields is reported ahead of one found here.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().to_string());
  return std::move(*policy);
}

}  // namespace tavric_saas_rpc
