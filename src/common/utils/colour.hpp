// Whether output may be coloured. Colour is for people at a terminal; the conventional variables let
// them turn it off: NO_COLOR with any non-empty value, or TERM=dumb for a terminal that shows escapes
// as text.
#pragma once

namespace kolv::utils {

// Returns whether text written to `fd` may carry colour escapes: only when `fd` is a terminal and
// neither NO_COLOR nor TERM=dumb asks for plain text.
bool WantColour(int fd);

}  // namespace kolv::utils
