// CORREC: the user changes the model one value at a time, seeing the model
// listed after each change, until answering N to T-MORE.
#include "io/api.h"
#include "model/layer_model.h"
#include "session/program_units.h"
#include "session/templates.h"

namespace qx::session {

using namespace qx::io;

namespace {

char ReadChoice() {
  char CHOICE = ' ';
  BeginRead(0, "(A1)", 4);
  GetChars(std::span<char>(&CHOICE, 1));
  EndStatement();
  return CHOICE;
}

}  // namespace

void CORREC() {
  UnitScope unit{"CORREC", 202};
  std::int32_t LAYNUM = 0;
  char CHOICE = ' ';
  WRITE(0, T_ONEBYONE);
  for (;;) {
    // Layer number: every layer, the half-space included, may be changed.
    SetLine(204);
    WRITE(0, T_WHICH);
    SetLine(207);
    BeginRead(0, "(I1)", 4);
    GetInt(LAYNUM);
    EndStatement();
    SetLine(208);
    if (LAYNUM < 1 || LAYNUM > MODEL.NLAYER) {
      SetLine(209);
      WRITE(0, T_BADLAYER);
      SetLine(212);
      continue;
    }
    // Thickness or resistivity; a refused letter asks again for this layer.
    for (;;) {
      SetLine(214);
      WRITE(0, T_TR, LAYNUM);
      SetLine(217);
      CHOICE = ReadChoice();
      SetLine(218);
      if (CHOICE == 'T') {
        SetLine(219);
        WRITE(0, T_NEWTHICK);
        SetLine(221);
        BeginListRead(0);
        GetReal(MODEL.THICK(LAYNUM));
        EndStatement();
        break;
      }
      if (CHOICE == 'R') {
        SetLine(223);
        WRITE(0, T_NEWRES);
        SetLine(225);
        BeginListRead(0);
        GetReal(MODEL.RESIST(LAYNUM));
        EndStatement();
        break;
      }
      SetLine(227);
      WRITE(0, T_BADCHAR);
      SetLine(230);
    }
    SetLine(232);
    INLIST(0);
    for (;;) {
      SetLine(233);
      WRITE(0, T_MORE);
      SetLine(236);
      CHOICE = ReadChoice();
      SetLine(237);
      if (CHOICE == 'Y') break;
      if (CHOICE == 'N') {
        SetLine(243);
        return;
      }
      SetLine(240);
      WRITE(0, T_BADCHAR);
      SetLine(241);
    }
    SetLine(238);
  }
}

}  // namespace qx::session
