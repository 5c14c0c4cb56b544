// Stand-in until the element class table lands on this branch.
#include "elements/element_python.hpp"
void hvxpy::register_element_row(int, ElementClassTest) {}
