// Floats in messages, written as Python's repr writes them, since the messages reach Python
// users: the shortest text that reads back to the same double ("-2.0", "1e-300", "nan", "inf").
#pragma once

#include <string>

namespace morva::leiden {

std::string float_text(double value);

}  // namespace morva::leiden
