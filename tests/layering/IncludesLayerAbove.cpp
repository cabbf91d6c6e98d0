// The rfb layer must not see the viewer layer above it: this include must not compile.
#include "core/viewer/ColorModel.h"
