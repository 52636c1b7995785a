// What the byte ledger needs of a lane's repair handle: whether it is still
// open. The handle itself (retention, requests, outage handling) builds on
// this; the ledger holds it by shared reference and never calls into it while
// a caller holds the ledger's lock beyond this query.
#pragma once

namespace tavric_host::dc_repair {

class Handle {
 public:
  virtual ~Handle() = default;
  virtual bool is_closed() const noexcept = 0;
};

}  // namespace tavric_host::dc_repair
