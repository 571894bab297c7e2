// MAIN: the whole conversation of a run, one or more problems, each with
// model entry, review, correction, the thin top layer warning, the report
// destination and one or more results reports.
#include <array>

#include "io/api.h"
#include "model/appcon.h"
#include "model/layer_model.h"
#include "session/program_units.h"
#include "session/templates.h"

namespace qx::session {

using namespace qx::io;

namespace {

// One report row: the case's spacing, frequency, setup letter and template.
struct ReportCase {
  double SPACE;
  double FREQ;
  char SETUP;
  std::string_view TROW;
  std::uint16_t CALL_LINE;
  std::uint16_t ROW_LINE;
};

constexpr std::array<ReportCase, 6> CASES{{
    {10.0, 6400.0, 'H', T_CASE1, 110, 111},
    {10.0, 6400.0, 'V', T_CASE2, 113, 114},
    {20.0, 1600.0, 'H', T_CASE3, 116, 117},
    {20.0, 1600.0, 'V', T_CASE4, 119, 120},
    {40.0, 400.0, 'H', T_CASE5, 122, 123},
    {40.0, 400.0, 'V', T_CASE6, 125, 126},
}};

constexpr float HALFSP{10000.0F};
constexpr float THIN{0.04F};  // stored as 0.039999999105930328

char ReadAnswer() {
  char ANS = ' ';
  BeginRead(0, "(A1)", 4);
  GetChars(std::span<char>(&ANS, 1));
  EndStatement();
  return ANS;
}

}  // namespace

void MAIN() {
  UnitScope unit{"MAIN", 14};
  std::int32_t K = 0;
  char ANS = ' ';
  std::array<char, 72> FNAME{};
  double SIGMA = 0.0;
  Complex ZRATIO{0.0, 0.0};

  WRITE(0, T_TITLE);
  SetLine(17);
  WRITE(0, T_INTRO);
  SetLine(22);
  WRITE(0, T_ASSUME);

  for (;;) {  // a new problem
    // Layer count and its confirmation.
    for (;;) {
      SetLine(28);
      WRITE(0, T_COUNT);
      SetLine(30);
      BeginRead(0, "(I1)", 4);
      GetInt(MODEL.NLAYER);
      EndStatement();
      SetLine(31);
      if (MODEL.NLAYER < 1 || MODEL.NLAYER > 5) {
        SetLine(32);
        WRITE(0, T_BADCOUNT);
        SetLine(36);
        continue;
      }
      for (;;) {
        SetLine(39);
        WRITE(0, T_CONFIRM, MODEL.NLAYER);
        SetLine(42);
        ANS = ReadAnswer();
        SetLine(43);
        if (ANS == 'N' || ANS == 'Y') break;
        SetLine(46);
        WRITE(0, T_BADCHAR);
        SetLine(49);
      }
      if (ANS == 'Y') break;
      SetLine(44);
    }

    // Layer entry: thickness and resistivity down to the half-space, whose
    // thickness is fixed.
    SetLine(52);
    const std::int32_t LAST = AddChecked(MODEL.NLAYER, -1);
    for (K = 1; K <= LAST; K = AddChecked(K, 1)) {
      SetLine(53);
      WRITE(0, T_PAIR, K);
      SetLine(57);
      BeginListRead(0);
      GetReal(MODEL.THICK(K));
      GetReal(MODEL.RESIST(K));
      EndStatement();
      SetLine(58);
    }
    SetLine(59);
    WRITE(0, T_LASTRES, MODEL.NLAYER);
    SetLine(62);
    BeginListRead(0);
    GetReal(MODEL.RESIST(MODEL.NLAYER));
    EndStatement();
    SetLine(63);
    MODEL.THICK(MODEL.NLAYER) = HALFSP;
    SetLine(64);
    INLIST(0);

    for (;;) {  // a report of this problem
      // Data check; after a correction it is not asked again.
      for (;;) {
        SetLine(65);
        WRITE(0, T_DATAOK);
        SetLine(68);
        ANS = ReadAnswer();
        SetLine(69);
        if (ANS == 'N') {
          SetLine(70);
          CORREC();
          SetLine(71);
          break;
        }
        if (ANS == 'Y') break;
        SetLine(72);
        WRITE(0, T_BADCHAR);
        SetLine(73);
      }

      // Thin top layer: the H setup cannot resolve it accurately.
      for (;;) {
        SetLine(76);
        if (!(MODEL.THICK(1) < THIN)) break;
        SetLine(77);
        WRITE(0, T_THIN);
        for (;;) {
          SetLine(82);
          WRITE(0, T_MC);
          SetLine(86);
          ANS = ReadAnswer();
          SetLine(87);
          if (ANS == 'M' || ANS == 'C') break;
          SetLine(91);
          WRITE(0, T_BADCHAR);
          SetLine(92);
        }
        if (ANS == 'C') break;
        SetLine(88);
        CORREC();
        SetLine(89);
      }

      // Destination and report.
      SetLine(96);
      WRITE(0, T_DEST);
      SetLine(101);
      BeginRead(0, "(A72)", 5);
      GetChars(FNAME);
      EndStatement();
      SetLine(102);
      Open(1, std::string_view(FNAME.data(), FNAME.size()));
      SetLine(103);
      INLIST(1);
      SetLine(104);
      WRITE(1, T_HEADER);
      for (const ReportCase& C : CASES) {
        SetLine(C.CALL_LINE);
        APPCON(C.SPACE, C.FREQ, C.SETUP, SIGMA, ZRATIO);
        SetLine(C.ROW_LINE);
        // The row divides by SIGMA untested: zero is the division failure.
        RealClear();
        const double RES = 1.0 / SIGMA;
        const double COND = 1000.0 * SIGMA;
        RealCheck(RES, COND);
        WRITE(1, C.TROW, RES, COND, ComplexItem{ZRATIO.re, ZRATIO.im});
      }

      // Problem question: N goes back to the data check without a listing.
      for (;;) {
        SetLine(130);
        WRITE(0, T_PROBLEM);
        SetLine(133);
        ANS = ReadAnswer();
        SetLine(134);
        if (ANS == 'N' || ANS == 'Y') break;
        SetLine(137);
        WRITE(0, T_BADCHAR);
        SetLine(138);
      }
      if (ANS == 'Y') break;
    }

    // Session question: N starts a new problem without the banner.
    for (;;) {
      SetLine(140);
      WRITE(0, T_SESSION);
      SetLine(143);
      ANS = ReadAnswer();
      SetLine(144);
      if (ANS == 'N' || ANS == 'Y') break;
      SetLine(147);
      WRITE(0, T_BADCHAR);
      SetLine(148);
    }
    if (ANS == 'Y') break;
  }
  SetLine(150);
  Stop();
}

}  // namespace qx::session
