// The read-back that ends a run: a new connection to the same fob, validated against what the
// run wrote, the verdict put into the run's record.
#include "vx/station/fob_connection.hpp"
#include "vx/station/validation.hpp"

namespace vx::station {

RunReadBack read_back_run(ExpectedFob& fob, std::string_view reader, int attempts, provision::RunReport& report,
                          const FlowDeps& deps) {
  RunReadBack read_back;
  auto session = fob.connect(deps, reader, attempts);
  if (!session) {
    // Another fob in this one's place is named in the record and never read as this one.
    if (session.error().different_fob()) report.found_uid = session.error().found_uid->hex();
    read_back.record.error = session.error().different_fob() ? session.error().text
                                                             : "reconnect failed: " + session.error().described("");
    read_back.record.error_kind = session.error().error_kind();
  } else {
    read_back = read_back_after_run(*session, report.written, deps);
  }
  report.validation = read_back.record;
  return read_back;
}

}  // namespace vx::station
