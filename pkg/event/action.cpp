/*
 * Checks a text against the action names by exact linear search.
 */
#include "pkg/event/action.h"

#include <algorithm>

namespace quadrel::event {

bool IsGameAction(std::string_view text) {
  return std::find(GameActions.begin(), GameActions.end(), text) != GameActions.end();
}

}  // namespace quadrel::event
