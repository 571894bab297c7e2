// The dialogue and report templates, character for character as the
// program has always printed them: typos and runs of blanks included.
#pragma once

#include <string_view>

namespace qx::session {

// Dialogue of MAIN.
inline constexpr std::string_view T_TITLE{
    "(//,2X,'PROGRAM FOR THE CALCULATION OF APPARENT RESISTIVITY')"};
inline constexpr std::string_view T_INTRO{
    "(//,2X,'GIVEN AN EARTH MODEL, THIS PROGRAM CALCULATES ITS APPARENT RESISTIVITY AS WOULD BE MEASUSED BY THE KORVANE QX-71 IN THE HORIZONTAL, COPLANAR',/,2X,'AND VERTICAL, COPLANAR COIL CONFIGURATION.')"};
inline constexpr std::string_view T_ASSUME{
    "(//,2X,'ASSUMPTIONS',/,4X,'-THE MEASUREMENTS ARE MADE ON THE SURFACE OF THE EARTH.',/,4X,'-THE EARTH MAY BE MODELED AS A HALF-SPACE CONSISTING OF SEVERAL HORIZONTIAL',/,6X,'LAYERS.',/,4X,'-THE RESISTIVITY WITHIN EACH LAYER IS CONSTANT.')"};
inline constexpr std::string_view T_COUNT{
    "(//,2X,'TYPE THE NUMBER OF LAYERS AND THEN HIT <ENTER>.')"};
// The bounds 1 and 5 repeat the test that MAIN makes on NLAYER; change both together.
inline constexpr std::string_view T_BADCOUNT{
    "(//,2X,'THE VALUE WHICH YOU HAVE ENTERED FOR THE NUMBER OF LAYERS IS UNACCEPTABLE.',/,2X,'IT MUST BE GREATER THAN OR EQUAL TO 1 AND LESS THAN OR EQUAL TO 5.')"};
// I1 is wide enough because MAIN asks for confirmation only after the count has passed the 1 to 5
// check.
inline constexpr std::string_view T_CONFIRM{
    "(//,2X,'THE NUMBER OF LAYERS IS ',I1,'.  IS THIS CORRECT?',/,2X,'TYPE (Y/N) AND THEN HIT <ENTER>.')"};
// Shared by MAIN and CORREC for a refused letter; the question is then printed again by its own
// template.
inline constexpr std::string_view T_BADCHAR{
    "(//,2X,'THE CHARACTER WHICH YOU HAVE ENTERED IS UNACCEPTABLE.')"};
// Printed for each layer above the half-space. With NLAYER 3 it asks for layers 1 and 2, and
// T_LASTRES then asks for layer 3. Both numbers are taken by a single list read, thickness first.
inline constexpr std::string_view T_PAIR{
    "(//,2X,'TYPE THE THICKNESS (METER) AND RESISTIVITY (OHM-METER) OF LAYER ',I1,/,2X,'AND HIT <ENTER>.  SEPARATE THE NUMBERS WITH A COMMA.')"};
// Asks for no thickness, since MAIN sets that of the last layer to 10000 itself.
inline constexpr std::string_view T_LASTRES{
    "(//,2X,'TYPE THE RESISTIVITY (OHM-METER) OF LAYER ',I1,' AND HIT <ENTER>.')"};
inline constexpr std::string_view T_DATAOK{
    "(//,2X,'ARE THE INPUT DATA OK ?',/,2X,'TYPE (Y/N) AND HIT <ENTER>.')"};
// Printed while layer 1 is thinner than 0.04, and again after a correction that leaves it so.
inline constexpr std::string_view T_THIN{
    "(//,2X,'THE RATIO OF THE THICKNESS OF LAYER 1 TO THE INTERCOIL SPACING IS TOO SMALL',/,2X,'FOR ACCURATE COMPUTATION OF THE APPARENT RESISTIVITY WHEN THE COILS ARE IN',/,2X,'THE HORIZONTAL, COPLANAR CONFIGURATION.')"};
// Blanks between the items, outside the quotes, print nothing; only those inside quotes and the X
// items reach the screen.
inline constexpr std::string_view T_MC{
    "(//,2X,'TYPE',/,4X,'-M TO MODIFY INPUT DATA',/,4X,'-C TO CONTINUE EXECUTION DESPITE THE POSSIBLE ERRONEOUS RESULT',/,2X,    'AND HIT <ENTER>.')"};
inline constexpr std::string_view T_DEST{
    "(//,2X,'TYPE EITHER',/,4X,'- A FILENAME TO SEND THE RESULTS TO THE DEFAULT DISK OR',/,4X,'- PRN TO SEND THE RESULTS TO THE PRINTER OR',/,4X,'- CON TO SEND THE RESULTS TO THE CONSOLE',/,2X,'AND THEN HIT <ENTER>.')"};
inline constexpr std::string_view T_PROBLEM{
    "(//,2X,'ARE YOU FINISHED WITH THIS PROBLEM?',/,2X,'TYPE (Y/ N) AND THEN HIT <ENTER>.')"};
inline constexpr std::string_view T_SESSION{
    "(//,2X,'ARE YOU FINISHED WITH THIS SESSION?',/,2X,'TYPE (Y/N) AND THEN HIT <ENTER>.')"};
// Dialogue of CORREC.
inline constexpr std::string_view T_ONEBYONE{
    "(//,2X,'YOU WILL CORRECT ONE PARAMETER AT A TIME')"};
inline constexpr std::string_view T_WHICH{
    "(//,2X,'TYPE THE NUMBER OF THE LAYER FOR WHICH A CHANGE WILL BE MADE AND HIT <ENTER>.')"};
// Answers a layer number outside 1 to NLAYER, after which CORREC asks T_WHICH again.
inline constexpr std::string_view T_BADLAYER{
    "(//,2X,'THE NUMBER WHICH YOU HAVE ENTERED IS UNACCEPTABLE')"};
inline constexpr std::string_view T_TR{
    "(//,2X,'TYPE T TO CHANGE LAYER ',I1,' THICKNESS OR R TO CHANGE ITS RESISTIVITY.')"};
inline constexpr std::string_view T_NEWTHICK{
    "(//,2X,'TYPE THE NEW THICKNESS AND THEN HIT <ENTER>.')"};
inline constexpr std::string_view T_NEWRES{
    "(//,2X,'TYPE THE NEW RESISTIVITY AND THEN HIT <ENTER>.')"};
// N ends CORREC and Y goes back to T_WHICH; the model has been listed just before.
inline constexpr std::string_view T_MORE{
    "(//,2X,'DO YOU WISH TO CHANGE ANY OTHER INPUT DATA?',/,2X,  'TYPE (Y/N) AND THEN HIT <ENTER>.')"};
// Model listing of INLIST.
inline constexpr std::string_view T_HEAD{
    "(///,17X,'THICKNESS',10X,'RESISTIVITY',/,2X,'LAYER',12X,'(METER)',10X,'(OHM-METER)',/)"};
// The fields end under the headings of T_HEAD: 5+2+7+12 gives column 26, where THICKNESS ends
// (17+9), and 9+12 more gives column 47, where RESISTIVITY ends (26+10+11). Change widths in both
// templates together.
inline constexpr std::string_view T_ROW{
    "(5X,I2,7X,F12.1,9X,F12.0)"};
// Results report: the table header and one row per case.
inline constexpr std::string_view T_HEADER{
    "(///,4X,'COIL',17X,'APPARENT',7X,'APPARENT',15X,            'MUTUAL COUPLING',/,                                              1X,'SPACING',6X,'COIL',4X,'RESISTIVITY',3X,'CONDUCTIVITY',        18X,'RATIO (Z/Zo)',/,1X,'(METER)',4X,'SETUP*',4X,                 '(OHM-METER)',3X,'(MMHO/METER)',14X,'REAL        IMAG',/)"};
// Spacing and setup letter are fixed text, so they must agree with the SPACE and SETUP that the
// CASES table in MAIN pairs with this template. The fields take resistivity, conductivity, and the
// real and imaginary parts of the ratio. A SIGMA of 0.01 gives 100 ohm-meter and 10.0 mmho/meter.
inline constexpr std::string_view T_CASE1{
    "(6X,'10',9X,'H',6X,F9.0,6X,F9.1,8X,E10.4,2X,E10.4)"};
// Leaves the spacing out, as the row belongs to the H row above it; 17X puts V in column 18, where
// H stands (6+2+9+1). The closing slash adds a blank line after the pair.
inline constexpr std::string_view T_CASE2{
    "(17X,'V',6X,F9.0,6X,F9.1,8X,E10.4,2X,E10.4,/)"};
inline constexpr std::string_view T_CASE3{
    "(6X,'20',9X,'H',6X,F9.0,6X,F9.1,8X,E10.4,2X,E10.4)"};
inline constexpr std::string_view T_CASE4{
    "(17X,'V',6X,F9.0,6X,F9.1,8X,E10.4,2X,E10.4,/)"};
inline constexpr std::string_view T_CASE5{
    "(6X,'40',9X,'H',6X,F9.0,6X,F9.1,8X,E10.4,2X,E10.4)"};
// The last row also carries the footnote that the asterisk of SETUP* in T_HEADER refers to, so it
// has to stay the final case written.
inline constexpr std::string_view T_CASE6{
    "(17X,'V',6X,F9.0,6X,F9.1,8X,E10.4,2X,E10.4,//                ,2X,'* H - HORIZONTAL, COPLANAR COILS (VERTICAL DIPOLE)',/,        4X,  'V - VERTICAL, COPLANAR COILS (HORIZONTAL DIPOLE)')"};

}  // namespace qx::session
