// The requests of the back end's front-end API as an interface library knows
// them (name, parameters, result), so that the stand-in can tell a person why
// the back end refused a request line.
#pragma once

#include <string>
#include <vector>

namespace standin {

struct RequestParam
{
    std::string type; // the slot's type: "QString", "int", "bool", "QByteArray", ...
    std::string name;
};

struct RequestSlot
{
    std::string name;
    std::vector<RequestParam> params;
    std::string result; // empty for a request without reply
    std::string signature; // "name(type param, ...) -> result", as listed
};

// The request of that name, or null.
const RequestSlot *findRequest(const std::string &name);
const std::vector<RequestSlot> &requestSlots();

// Why the back end refuses `method` with these argument-list bytes, in one
// line that ends with the slot's signature. It names arguments and types,
// never a value.
std::string refusalReason(const std::string &method, const std::string &bytes);

} // namespace standin
