"""The library's prototypes as help lists them."""


def parameter_types(prototype):
    """The parameter types of a prototype line, "A::f(double,Bunch6d const &)":
    "double", "Bunch6d const &"."""
    inside = prototype[prototype.find("(") + 1:prototype.rfind(")")]
    types, depth, item = [], 0, ""
    for c in inside:
        depth += (c == "<") - (c == ">")
        if c == "," and depth == 0:
            types.append(item.strip())
            item = ""
        else:
            item += c
    return [t for t in types + [item.strip()] if t]
