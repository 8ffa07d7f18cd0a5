/*
 * Builds the shared theme on the first call and hands out a reference.
 */
#include "toolkit/theme.h"

namespace quadrel::toolkit {

Theme& Styles() {
  static Theme theme;
  return theme;
}

}  // namespace quadrel::toolkit
