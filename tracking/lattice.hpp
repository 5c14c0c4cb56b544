#ifndef HALVEX_TRACKING_LATTICE_HPP
#define HALVEX_TRACKING_LATTICE_HPP

#include <memory>
#include <string>
#include <vector>

#include "beam/particle.hpp"
#include "elements/element.hpp"
#include "elements/offset.hpp"
#include "tracking/transport_table.hpp"

// A beam line: elements placed one after the other along S. The lattice
// shares its elements; the same element may stand in several placements.
class Lattice : public Element {
public:
    struct Element_3d {
        Offset offset;
        std::shared_ptr<Element> element;
        TransportTable track(Beam &beam);  // entrance plane 0, exit plane L
        TransportTable btrack(Beam &beam); // the reverse
    };

    std::vector<Element_3d> elements;
    TransportTable transport_table;
    std::vector<Particle> lost_particles;
    int verbosity = 0;
    Liveness liveness; // read by the elements' parent links

    Lattice() = default;
    Lattice(const Lattice &other);
    Lattice &operator=(const Lattice &other);
    ~Lattice() override = default;

    // x y z m, angles rad, turning about `reference` of the element
    void append_ref(std::shared_ptr<Element> e, double x = 0.0, double y = 0.0, double z = 0.0, double roll = 0.0,
                    double pitch = 0.0, double yaw = 0.0, const std::string &reference = "entrance");
    void append(std::shared_ptr<const Element> e, double x = 0.0, double y = 0.0, double z = 0.0,
                double roll = 0.0, double pitch = 0.0, double yaw = 0.0, const std::string &reference = "entrance");
    void insert(std::shared_ptr<const Lattice> other);
    void insert_ref(std::shared_ptr<Lattice> other);
    size_t size() const { return elements.size(); }

    // By identity, the first placement counting from the front.
    bool insert_element(const Element *where, std::shared_ptr<Element> e, double x, double y, double z, double roll,
                        double pitch, double yaw, const std::string &reference);
    bool replace_element(const Element *old, std::shared_ptr<Element> e);
    bool remove_element(const Element *e);

    std::shared_ptr<Element> clone() const override { return std::make_shared<Lattice>(*this); }
    double get_length() const override;
    FieldPair get_field(double x, double y, double z, double t) const override;
    using Element::get_field;
    void accept(Visitor &v) override;
    void accept(ConstVisitor &v) const override;
    void set_tt_nsteps(size_t n) override;
    void set_sc_nsteps(size_t n) override;
    void set_cfx_nsteps(size_t n) override;
    TransportTable track_beam(Beam &beam, bool backward) override;

private:
    Element_3d placement(std::shared_ptr<Element> e, double x, double y, double z, double roll, double pitch,
                         double yaw, const std::string &reference);
    void copy_placements(const Lattice &other);
    template <class Setter> void share_steps(size_t n, Setter set);
};

#endif
