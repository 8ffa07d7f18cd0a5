#include "cmd/quadrel/layout.h"

namespace quadrel::client {

int ScaleForSize(int width, int height) {
  if (width >= 106 && height >= 46) return 3;
  if (width >= 56 && height >= 24) return 2;
  return 1;
}

int CellWidth(int scale) { return scale == 3 ? 4 : scale == 2 ? 2 : 1; }

int PlayfieldWidth(int scale) { return 10 * CellWidth(scale) + 4; }

Layout ComputeLayout(int width, int height, int scale) {
  Layout l;
  l.scale = scale;
  (void)width;
  (void)height;
  return l;
}

}  // namespace quadrel::client
