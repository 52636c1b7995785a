/*
 * Turns a CatalogError into one sentence: the backquoted set comes first, then the wording its
 * kind selects, with name and detail filling the gaps. The kinds for a missing union member, a
 * keyset that is no property and a nullable keyset leave detail unread.
 */
#include "velid-webdata/catalog/catalog_error.h"

namespace velid_webdata_catalog::catalog_error {

namespace {

std::string quoted(const std::string& name) { return "`" + name + "`"; }

}  // namespace

std::string CatalogError::to_string() const {
  const std::string head = quoted(set);
  switch (kind) {
    case Kind::Operation: return head + " operation " + quoted(name) + ": " + detail;
    case Kind::MissingTarget:
      return head + ": the navigation " + quoted(name) + " targets " + quoted(detail) +
             ", which is not an entity set of the catalog";
    case Kind::MissingLinkTable:
      return head + ": the navigation " + quoted(name) + " goes through the link table " + quoted(detail) +
             ", which is not an entity set of the catalog";
    case Kind::MissingUnionMember:
      return head + ": the union member " + quoted(name) + " is not an entity set of the catalog";
    case Kind::KeysetNotProperty:
      return head + ": the keyset ordering " + quoted(name) + " is not a property of the set";
    case Kind::KeysetNotInt64:
      return head + ": the keyset ordering " + quoted(name) + " is " + detail + ", and a keyset cursor is an Int64";
    case Kind::KeysetNullable:
      return head + ": the keyset ordering " + quoted(name) +
             " is nullable, and a keyset cursor needs a value in every row";
  }
  // Reached only when kind holds a value outside its enumerators, since each case returns; the set
  // name alone is then the text.
  return quoted(set);
}

}  // namespace velid_webdata_catalog::catalog_error
