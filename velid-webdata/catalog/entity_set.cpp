#include "velid-webdata/catalog/entity_set.h"

namespace velid_webdata_catalog::entity_set {

std::string_view EdmType::name() const {
  switch (kind) {
    case Kind::String: return "Edm.String";
    case Kind::Boolean: return "Edm.Boolean";
    case Kind::Byte: return "Edm.Byte";
    case Kind::SByte: return "Edm.SByte";
    case Kind::Int16: return "Edm.Int16";
    case Kind::Int32: return "Edm.Int32";
    case Kind::Int64: return "Edm.Int64";
    case Kind::Single: return "Edm.Single";
    case Kind::Double: return "Edm.Double";
    case Kind::Decimal: return "Edm.Decimal";
    case Kind::Date: return "Edm.Date";
    case Kind::TimeOfDay: return "Edm.TimeOfDay";
    case Kind::DateTimeOffset: return "Edm.DateTimeOffset";
    case Kind::Duration: return "Edm.Duration";
    case Kind::Guid: return "Edm.Guid";
    case Kind::Binary: return "Edm.Binary";
  }
  return "Edm.String";
}

EntitySet EntitySet::make(SharedStr name, BackendId backend) {
  EntitySet s;
  s.name = std::move(name);
  s.backend = std::move(backend);
  return s;
}

const Property* EntitySet::property(std::string_view n) const {
  for (const Property& p : properties) {
    if (p.name.view() == n) return &p;
  }
  return nullptr;
}

const Navigation* EntitySet::navigation(std::string_view n) const {
  for (const Navigation& nav : navigations) {
    if (nav.name.view() == n) return &nav;
  }
  return nullptr;
}

std::vector<const Property*> EntitySet::key_properties() const {
  std::vector<const Property*> out;
  out.reserve(key.size());
  for (const std::string& k : key) {
    if (const Property* p = property(k)) out.push_back(p);
  }
  return out;
}

}  // namespace velid_webdata_catalog::entity_set
