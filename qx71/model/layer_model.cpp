#include "model/layer_model.h"

namespace qx {

ModelRecord MODEL{};

}  // namespace qx
