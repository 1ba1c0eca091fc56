// The variables a run's scoring code sets, against the columns its model
// reads. A target or input named like one of them leaves code that cannot
// run on the model's own file (the code reads the column as the variable
// it sets, before or after setting it) and scored rows with two columns of
// one name: a run refuses such a name before any work.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/engine.h"
#include "platform/variable_node.h"

namespace app {

// The names of the variables scoring code sets that a program keeps:
// _Node_, _Leaf_, _WARN_, then the P_ names of the target (per level text
// of a class target, in the model's order; one for an interval target),
// then with validation rows the V_ names (the P_ names with "V_" in front).
std::vector<std::u16string> code_variable_names(std::u16string_view target,
                                                std::span<const std::u16string> levels,
                                                bool interval, bool validation);

// The refusal of the first of `nodes` (the target, then the inputs) whose
// name is one of `names` (case aside), or has the form of the code's own
// temporary variables (_RT_ and two numbers joined by "_"); empty when
// none is.
std::string code_name_collision(std::span<const gx::VariableNode> nodes,
                                std::span<const std::u16string> names);

// The P_ and V_ names of a grown model, as its node table names them (the
// scoring code's own), against `nodes`: for a grid's client, which holds
// none of the target's levels before the work. Empty when none collides or
// the table cannot be read (the run's writing of it reports that).
std::string grown_name_collision(EngineMethods* methods, std::int32_t model_id,
                                 std::span<const gx::VariableNode> nodes);

// Where levels of a class target make the same P_ name (a b, a-b and a_b
// all make P_ya_b; the names after the first get _2, _3), the line that
// tells which level each such name holds, from the node table's labels:
// "note: levels of y make the same name, told apart by a number: P_ya_b is
// y="a b", P_ya_b_2 is y="a-b", P_ya_b_3 is y="a_b""; empty where none do.
std::string colliding_names_note(EngineMethods* methods, std::int32_t model_id, std::u16string_view target);

}  // namespace app
