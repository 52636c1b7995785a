// Keeping the Mac awake: one power-assertion tool child ("-i -s -w <our pid>")
// for as long as the owner wants it, recorded as "prevent_sleep" in the
// desktop settings. The child waits for this process, so the hold ends by
// itself whenever the program ends, killed or not.
//
//   caffeinate::apply_saved_setting();          // at start-up
//   auto r = caffeinate::change_prevent_sleep(false);   // the host page's switch
//   bool awake = caffeinate::imp::is_on();
#pragma once

#include <expected>
#include <string>

namespace tavric_app::caffeinate {

namespace imp {

// Starts or ends the child. Switching on while on, or off while off, does
// nothing; a child that died on its own counts as off.
std::expected<void, std::string> set(bool on);
// Whether a child is running now.
bool is_on();

}  // namespace imp

// The host page's change: switch, then store the choice; a choice that
// cannot be stored is switched back, so the file and the running state
// agree. The error is the text the page shows.
std::expected<void, std::string> change_prevent_sleep(bool on);

// Start-up: the stored choice (on when the settings cannot be read) is
// applied; a failure is logged and start-up goes on.
void apply_saved_setting();

}  // namespace tavric_app::caffeinate
