// Reaction equations and their storage: the reaction table parsed from the
// `Reaction` lines, the rate parameters EA, A and Tn, the active substances
// (those that occur in some reaction) and the per-thread chemistry scratch of
// every ThreadWorkspace.
//
// Reaction text: entries joined by '+', reactants and products split by one
// "->", e.g. 2NO+O2->2NO2 or 0.5A->B. A positive whole coefficient n gives n
// plain entries; any other coefficient gives one entry with that power. Names
// run up to the next '+' or '-' (blanks included) and are matched exactly
// against the first NSubst substance names.
#pragma once

#include "model/model_state.h"

// Allocates EA, A, Tn, the NReact Reaction records and each workspace's
// rateConstant, and clears SubstanceReacts. Blocks left from an earlier call
// are released first. Out of memory ends the run (code 10); returns 1.
int AllocateReactionStorage(ModelState& m);

// Parses `text` into reaction `index` and marks its substances in
// SubstanceReacts. Returns the number of reactant entries; 0 when the text is
// not a valid reaction (or the index has no record).
int ParseReaction(ModelState& m, int index, const char* text);

// Lists the reacting substances in ActiveSubstance (increasing substance
// order), sets ActiveCount and renumbers every reaction's species to active
// indices.
void BuildActiveSubstances(ModelState& m);

// Allocates the per-thread arrays of every workspace for ActiveCount active
// substances and sets ws.mechanism and ws.activeCount. Needs m.workspaces
// (ProcessorCount records). Out of memory ends the run (code 10); returns 1.
int AllocateChemistryScratch(ModelState& m);

// Releases everything the two allocation operations obtained.
void FreeChemistryStorage(ModelState& m);
