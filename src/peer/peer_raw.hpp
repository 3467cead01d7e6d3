#pragma once
// Parts of a peer's answer kept as the peer's own JSON text: values that are relayed unexamined
// must not go through double (a number like 1e400 or 0.1000000000000000055 keeps its digits).
#include <optional>
#include <string_view>
#include <vector>

namespace tavo::peer {

// The text of the member of a JSON object's text, chosen as json::findMember chooses: the name
// spelled exactly, otherwise the first member whose name differs in ASCII case only; a name given
// twice gives its last value. nullopt when absent or when the text is not an object.
// The text must be well-formed JSON (as parsePeerJSON accepted it); white space around is allowed.
std::optional<std::string_view> rawMember(std::string_view objectText, std::string_view name);

// The texts of the elements of a JSON array's text, in order; nullopt when it is not an array.
// The same precondition as rawMember.
std::optional<std::vector<std::string_view>> rawElements(std::string_view arrayText);

}  // namespace tavo::peer
