#pragma once
// "Save" on a settings form writes the configuration file at once (only what changed, see
// config.h), so that a change survives a client that is killed later. Then the settings menu
// follows, or, when the write failed or the file had to be written anew, a message box saying
// so, whose OK (or Escape) leads to the settings menu. A failed write leaves the change in the
// record: the exit tries again. Application thread.

#include <memory>
#include <optional>

#include "toolkit/modal.h"
#include "toolkit/term/event.h"

namespace quadrel::client {

struct Gui;

class SettingsSave {
 public:
  explicit SettingsSave(Gui& gui);

  // Writes the changes, then shows the settings menu or the message box.
  void SaveAndReturn();
  // While the message box is shown, the form gives it its keys first.
  bool Showing() const;
  std::optional<term::KeyEvent> HandleKey(const term::KeyEvent& ev);

  const std::shared_ptr<toolkit::Modal>& Box() const { return modal_; }

 private:
  Gui& gui_;
  std::shared_ptr<toolkit::Modal> modal_;
};

}  // namespace quadrel::client
