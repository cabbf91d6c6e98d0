// The known test picture shown on the X server under test: flat colour areas, text-like sharp
// edges and a synthetic photographic region (smooth gradients plus deterministic noise). Pure
// function of the size and the seed, so every run shows the same pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace xpaint {

// width x height pixels, row by row, 0x00RRGGBB.
std::vector<uint32_t> makeTestPicture(int width, int height, uint32_t seed = 1);

// One row of new content for the scrolling phase: text-like lines over a light background,
// varying with the row number.
void makeScrollRow(uint32_t* row, int width, int rowNumber);

}  // namespace xpaint
