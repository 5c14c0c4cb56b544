/*
 * Funnels the raw-pointer visits of a walk into the shared_ptr overload, which reports an error
 * unless overridden, and starts a walk by having the lattice or volume accept the visitor.
 */
#include "elements/extensions/user_visitor.hpp"

#include "elements/element.hpp"
#include "tracking/lattice.hpp"
#include "tracking/volume.hpp"

void UserVisitor::visit(Element *e) { visit(e->shared_from_this()); }

void UserVisitor::visit(Lattice *l) { visit(l->shared_from_this()); }

void UserVisitor::visit(std::shared_ptr<Element>) {
    HVX::error() << "UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n";
}

void UserVisitor::process(Lattice *lattice) { lattice->accept(*this); }

void UserVisitor::process(Volume *volume) { volume->accept(*this); }
