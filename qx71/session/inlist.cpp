// INLIST: the layer model as a small table, on the console (IOUT = 0) or
// on the report unit (any other IOUT).
#include "io/api.h"
#include "model/layer_model.h"
#include "session/program_units.h"
#include "session/templates.h"

namespace qx::session {

using namespace qx::io;

void INLIST(const std::int32_t& IOUT) {
  UnitScope unit{"INLIST", 180};
  if (IOUT == 0) {
    SetLine(181);
    WRITE(0, T_HEAD);
  } else {
    SetLine(183);
    WRITE(1, T_HEAD);
  }
  SetLine(187);
  for (std::int32_t K = 1; K <= MODEL.NLAYER; K = AddChecked(K, 1)) {
    // The unit is chosen again for each row, by the same test.
    if (IOUT == 0) {
      SetLine(189);
      WRITE(0, T_ROW, K, MODEL.THICK(K), MODEL.RESIST(K));
    } else {
      SetLine(191);
      WRITE(1, T_ROW, K, MODEL.THICK(K), MODEL.RESIST(K));
    }
    SetLine(194);
  }
  SetLine(195);
}

}  // namespace qx::session
