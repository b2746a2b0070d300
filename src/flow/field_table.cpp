/*
 * Builds the table of solved fields and the record of the carrier phase. Rows hold addresses of
 * coefficients, not their values, and start values come from small functions that receive the
 * model state.
 */
#include "flow/field_table.h"

#include "flow/pressure.h"
#include "flow/turbulent_viscosity.h"

namespace {

// Constants the rows reference; nothing changes them.
const double kZero = 0.0;
// Static storage keeps the addresses stored in the rows valid for the whole run.
const double kOne = 1.0;
const double kFactorEK = kTurbulentFactorEK;
const double kDiffusivityT = 1.978e-05;
const double kFactorT = 1.393;

double StartE(const ModelState&, int, int, int, int, int) { return 1.0; }
// StartNu is a literal tied to this value and StartE: 0.0845 * 0.033^2 / 1 = 0.0000920205, so
// change them together.
double StartK(const ModelState&, int, int, int, int, int) { return 0.033; }
// 0.0845*k^2/e of the start values of k and e.
double StartNu(const ModelState&, int, int, int, int, int) { return 0.0000920205; }
double StartZero(const ModelState&, int, int, int, int, int) { return 0.0; }
// Reads ZeroT when called, not when the table is filled.
double StartT(const ModelState& m, int, int, int, int, int) { return m.ZeroT; }

// Descriptions as cp1251 bytes.
const char kDescE[] = "\xD1\xEA\xEE\xF0\xEE\xF1\xF2\xFC \xE4\xE8\xF1\xF1\xE8\xEF\xE0\xF6\xE8\xE8";  // Скорость диссипации
const char kDescK[] = "\xDD\xED\xE5\xF0\xE3\xE8\xFF \xEF\xF3\xEB\xFC\xF1\xE0\xF6\xE8\xE9";  // Энергия пульсаций
const char kDescNu[] =
    "\xD2\xF3\xF0\xE1\xF3\xEB\xE5\xED\xF2\xED\xE0\xFF \xE2\xFF\xE7\xEA\xEE\xF1\xF2\xFC";  // Турбулентная вязкость
const char kDescP[] = "\xC4\xE0\xE2\xEB\xE5\xED\xE8\xE5";  // Давление
const char kDescT[] =
    "\xD2\xE5\xEC\xEF\xE5\xF0\xE0\xF2\xF3\xF0\xE0 (\xE3\xF0\xE0\xE4\xF3\xF1\xFB "
    "\xD6\xE5\xEB\xFC\xF1\xE8\xFF)";  // Температура (градусы Цельсия)
const char kDescV[] = "\xD1\xEA\xEE\xF0\xEE\xF1\xF2\xFC";  // Скорость

}  // namespace

// The rows point into this very m (&m.D), so a copied or moved state needs its own call.
void InitFieldTable(ModelState& m) {
  //                 name component suffix hook                    Sc Sp start      diffusivity     factor     ph description sign
  m.fieldTable[kRowE] = {"e", -1, -1, nullptr, 1, 0, StartE, &m.D, &kFactorEK, 0, kDescE, 1};
  m.fieldTable[kRowK] = {"k", -1, -1, nullptr, 1, 0, StartK, &m.D, &kFactorEK, 0, kDescK, 1};
  m.fieldTable[kRowNu] = {"nu", -1, -1, CopyTurbulentViscosity, 1, 0, StartNu, &kZero, &kZero, 0, kDescNu, 1};
  // Each hook call does one red-black iteration and returns 1 once converged.
  m.fieldTable[kRowP] = {"p", -1, -1, SolvePressure, 1, 0, StartZero, &kZero, &kZero, 0, kDescP, 0};
  m.fieldTable[kRowT] = {"t", -1, -1, nullptr, 0, 0, StartT, &kDiffusivityT, &kFactorT, 0, kDescT, 0};
  m.fieldTable[kRowVx] = {"v", 0, -1, nullptr, 1, 0, StartZero, &m.D, &kOne, 0, kDescV, 0};
  m.fieldTable[kRowVy] = {"v", 1, -1, nullptr, 1, 0, StartZero, &m.D, &kOne, 0, kDescV, 0};
  m.fieldTable[kRowVz] = {"v", 2, -1, nullptr, 1, 0, StartZero, &m.D, &kOne, 0, kDescV, 0};
  // Fields are given by row index, so the enum and the table must stay in step.
  m.phase = {&kZero, kRowVx, kRowVy, kRowVz, kRowNu, kRowT, ""};
}
