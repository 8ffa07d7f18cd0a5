#pragma once
// "Join by IP" on the game list: a form for another server's address (host:port, [v6]:port
// or a socket path), with the servers the player joined this way before (the configuration
// keeps the last few). Connect checks the address and shows that server's game list; a
// server that answers is remembered. Application thread.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quadrel/title.h"
#include "toolkit/button.h"
#include "toolkit/grid.h"
#include "toolkit/input_field.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

// Remembered servers offered on the form.
inline constexpr int kRecentServerSlots = 4;

// Items: 0 the address field, 1 to kRecentServerSlots the remembered servers (those that
// exist), then Cancel and Connect.
class JoinAddressForm : public TitleScreen {
 public:
  static constexpr int kCancelItem = kRecentServerSlots + 1;
  static constexpr int kConnectItem = kRecentServerSlots + 2;

  // Builds the field, the buttons, the grid and the frame (the backdrop must exist).
  explicit JoinAddressForm(Gui& gui);

  // From the game list: the field holds the current server's address, the remembered servers
  // are listed, the field is focused.
  void Open();

  void Update(int selected) override;
  void Select(int selected) override;
  std::optional<term::KeyEvent> HandleKey(const term::KeyEvent& ev) override;

  // Its widgets, for tests.
  const std::shared_ptr<toolkit::InputField>& AddressField() const { return field_; }
  const std::shared_ptr<toolkit::TextView>& StatusLine() const { return status_; }
  const std::shared_ptr<toolkit::Button>& Recent(std::size_t i) const { return recent_buttons_[i]; }
  const std::shared_ptr<toolkit::Grid>& Frame() const { return frame_; }

 private:
  // Whether item i can be selected now (a slot without a server cannot).
  bool Selectable(int i) const;
  // The next selectable item from the selected one in direction step (staying put at an end).
  void Step(int step);
  void Connect(const std::string& address);

  Gui& gui_;
  std::vector<std::string> recent_;  // the remembered servers offered, latest first
  std::shared_ptr<toolkit::InputField> field_;
  std::shared_ptr<toolkit::TextView> status_;
  std::shared_ptr<toolkit::TextView> recent_caption_;
  std::array<std::shared_ptr<toolkit::Button>, kRecentServerSlots> recent_buttons_;
  std::shared_ptr<toolkit::Button> cancel_, connect_;
  std::shared_ptr<toolkit::Grid> grid_, frame_;
};

}  // namespace quadrel::client
