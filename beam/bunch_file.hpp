#ifndef HALVEX_BEAM_BUNCH_FILE_HPP
#define HALVEX_BEAM_BUNCH_FILE_HPP

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "beam/stream.hpp"
#include "core/parallel.hpp"

// Building blocks of the own binary bunch and beam files, shared by the
// bunches in space and in time coordinates. A record is a version string
// (u64 length, then the text), two f64 bunch values, a u64 particle count and
// that many 88-byte particle records; a beam is a version string, a u64 bunch
// count and the bunch records. Readers never trust a count: it must have been
// read whole and must fit in what is left of the data before anything is
// allocated for it.
namespace bunch_file {

constexpr size_t particle_record_size = 88;
// Smallest bunch record: empty version text, two f64, a zero count.
constexpr size_t min_bunch_record_size = 8 + 8 + 8 + 8;

// One particle record: ten f64 values, then the two i32 identifiers; its
// in-memory image is the 88 bytes of the file.
struct ParticleRecord {
    double values[10];
    int32_t id;
    int32_t pdg_id;
};
static_assert(sizeof(ParticleRecord) == particle_record_size && offsetof(ParticleRecord, id) == 80 &&
              offsetof(ParticleRecord, pdg_id) == 84);

// Records go through a buffer of this many at a time: large enough that the
// worker threads started per block cost little, small enough not to matter.
constexpr size_t records_per_block = size_t(1) << 17;
// A new bunch is read in blocks of this many, each handed between two
// threads while the next is read: few enough hand-offs that a busy machine's
// slow wake-ups cost little, small enough that the first block, read alone,
// is a small part of a large file.
constexpr size_t records_per_read_block = size_t(1) << 16;

// Copying a record costs nanoseconds, starting a thread microseconds: small
// bunches (a beam of many) are converted on the calling thread alone.
inline size_t threads_for_records(size_t n) { return n < (size_t(1) << 12) ? 1 : HVX::number_of_threads; }

// Asks the system to back a large new buffer with huge pages, as NumPy does
// for its arrays: a bunch of a million particles then takes a few hundred
// page faults instead of tens of thousands. Only a hint; harmless when refused.
void advise_huge_pages(void *data, size_t bytes);

bool write_version(OStream &s);
bool read_version(IStream &s);
// Bytes that write_version writes.
uint64_t version_bytes();

bool write_u64(OStream &s, uint64_t v);
bool write_f64(OStream &s, double v);
bool read_f64(IStream &s, double &v);
// Reads a count and refuses it unless count * min_bytes_each fits in what is
// left of the stream (when the stream can tell).
bool read_count(IStream &s, uint64_t &count, size_t min_bytes_each);

// Writes n particle records in blocks; fill(i, record) gives record i and is
// called from worker threads, each on its own records.
template <class Fill> bool write_particles(OStream &s, size_t n, Fill &&fill) {
    const size_t capacity = std::min(n, records_per_block);
    std::unique_ptr<ParticleRecord[]> buffer(new ParticleRecord[capacity]);
    advise_huge_pages(buffer.get(), capacity * particle_record_size);
    for (size_t done = 0; done < n;) {
        const size_t k = std::min(n - done, records_per_block);
        ParticleRecord *records = buffer.get();
        HVX::parallel_for(
            k,
            [&](size_t, size_t i0, size_t i1) {
                for (size_t i = i0; i < i1; ++i)
                    fill(done + i, records[i]);
            },
            threads_for_records(k));
        const size_t bytes = k * particle_record_size;
        if (s.write(reinterpret_cast<const char *>(records), bytes) != bytes)
            return false;
        done += k;
    }
    return true;
}

// Reads k records into place; false when fewer arrived.
inline bool read_records(IStream &s, ParticleRecord *records, size_t k) {
    const size_t bytes = k * particle_record_size;
    return s.read(reinterpret_cast<char *>(records), bytes) == bytes;
}

// Reads n particle records into out, which changes only when all of them
// arrived. Each particle is default-initialised (its members' own defaults)
// and then receives its record through take(record, particle), which must
// set every member without a default; take may be called from worker
// threads. Memory grows with the data that actually arrives, except when
// the stream vouches for all n records and out has room for them.
template <class P, class Take>
bool read_particles(IStream &s, uint64_t n, std::vector<P> &out, Take &&take) {
    // Built in registers and stored whole: a particle written first with
    // P() and then with its record would cost two passes over the memory.
    auto made = [&take](const ParticleRecord &r) {
        P p;
        take(r, p);
        return p;
    };
    const size_t known = s.remaining();
    const size_t threads = threads_for_records(n);
    if (known != IStream::unknown_size && n <= known / particle_record_size && n <= out.capacity()) {
        // The target already holds the memory: read every record first, then
        // overwrite its particles, instead of building a new vector.
        std::unique_ptr<ParticleRecord[]> records(new ParticleRecord[n]);
        advise_huge_pages(records.get(), n * particle_record_size);
        if (!read_records(s, records.get(), n))
            return false;
        HVX::resize_touched(out, n, threads);
        P *first = out.data();
        HVX::parallel_for(
            n,
            [&](size_t, size_t i0, size_t i1) {
                for (size_t i = i0; i < i1; ++i)
                    first[i] = made(records[i]);
            },
            threads);
        return true;
    }
    std::vector<P> result;
    result.reserve(
        std::min<uint64_t>(n, known == IStream::unknown_size ? records_per_block : known / particle_record_size));
    unsigned char *storage = reinterpret_cast<unsigned char *>(result.data());
    advise_huge_pages(storage, result.capacity() * sizeof(P));
    HVX::touch_pages(storage, result.capacity() * sizeof(P), threads);
    // Only the calling thread can grow the vector, so the particles are
    // stored there; with more threads a worker meanwhile reads the next block.
    const size_t block = size_t(std::min<uint64_t>(n, records_per_read_block));
    std::unique_ptr<ParticleRecord[]> buffer(new ParticleRecord[2 * block]);
    ParticleRecord *records = buffer.get(), *next_records = records + block;
    size_t k = block;
    if (!read_records(s, records, k))
        return false;
    for (uint64_t done = 0; done < n;) {
        const size_t next = size_t(std::min<uint64_t>(n - done - k, block));
        bool next_arrived = true;
        HVX::parallel_for(
            next > 0 ? 2 : 1,
            [&](size_t, size_t task0, size_t task1) {
                for (size_t task = task0; task < task1; ++task) {
                    if (task == 1) {
                        next_arrived = read_records(s, next_records, next);
                        continue;
                    }
                    if (result.capacity() - result.size() < k)
                        result.reserve(std::max(result.size() + k, 2 * result.capacity()));
                    for (const ParticleRecord &r : std::span(records, k))
                        result.push_back(made(r));
                }
            },
            std::min<size_t>(threads, 2));
        if (!next_arrived)
            return false;
        done += k;
        k = next;
        std::swap(records, next_records);
    }
    out.swap(result);
    return true;
}

// Bytes of the records that write_bunch and write_beam write.
inline uint64_t bunch_record_bytes(uint64_t particles) {
    return version_bytes() + 3 * 8 + particles * particle_record_size;
}
template <class Bunch> uint64_t beam_record_bytes(const std::vector<Bunch> &bunches) {
    uint64_t bytes = version_bytes() + 8;
    for (const Bunch &b : bunches)
        bytes += bunch_record_bytes(b.get_particles().size());
    return bytes;
}

// Runs write, which writes `bytes` bytes, on a replacement of the file (a new
// one is created with mode 0644) and puts it in the file's place once written
// and closed. False, after a message naming the file, when the file cannot be
// opened, the disk lacks the room, write reports a short or failed write, or
// the close fails; the file then holds what it held.
bool save(const char *filename, uint64_t bytes, const std::function<bool(OStream &)> &write);

// Opens the file for reading and runs read. When the file cannot be opened it
// prints that it does not exist; when read fails it prints that the file is
// damaged. read must leave its target unchanged when it fails.
bool load(const char *filename, const std::function<bool(IStream &)> &read);

// A beam record: the version, the count and the bunches, read into a new
// vector that replaces out only when every bunch arrived.
template <class Bunch, class ReadBunch>
bool read_beam(IStream &s, std::vector<Bunch> &out, ReadBunch &&read_bunch) {
    uint64_t m;
    if (!read_version(s) || !read_count(s, m, min_bunch_record_size))
        return false;
    std::vector<Bunch> result;
    const size_t known = s.remaining();
    result.reserve(std::min<uint64_t>(m, known == IStream::unknown_size ? 64 : known / min_bunch_record_size));
    for (uint64_t j = 0; j < m; ++j)
        if (!read_bunch(s, result.emplace_back()))
            return false;
    out.swap(result);
    return true;
}

template <class Bunch, class WriteBunch>
bool write_beam(OStream &s, const std::vector<Bunch> &bunches, WriteBunch &&write_bunch) {
    if (!write_version(s) || !write_u64(s, bunches.size()))
        return false;
    for (const Bunch &b : bunches)
        if (!write_bunch(s, b))
            return false;
    return true;
}

// A bunch record for particles of type P whose ten stored values are the
// members `values` (in record order): the version, the bunch's member `head`
// (its S or t), the coasting length, the count and the particles.
template <class Bunch, class P>
bool write_bunch(OStream &s, const Bunch &b, double Bunch::*head, double P::*const (&values)[10]) {
    const std::vector<P> &particles = b.get_particles();
    return write_version(s) && write_f64(s, b.*head) && write_f64(s, b.coasting()) && write_u64(s, particles.size()) &&
           write_particles(s, particles.size(), [&](size_t i, ParticleRecord &r) {
               const P &p = particles[i];
               for (int j = 0; j < 10; ++j)
                   r.values[j] = p.*values[j];
               r.id = p.id;
               r.pdg_id = p.pdg_id;
           });
}

// Reads such a record; the bunch changes only when all of it arrived, and the
// members its particles do not store take their defaults. The values come as
// a template argument so that each one's place in the particle is known where
// the particle is built: it is then put together in registers.
template <auto &values, class Bunch> bool read_bunch(IStream &s, Bunch &b, double Bunch::*head) {
    using P = typename std::remove_reference_t<decltype(b.get_particles())>::value_type;
    double h, c;
    uint64_t n;
    if (!read_version(s) || !read_f64(s, h) || !read_f64(s, c) || !read_count(s, n, particle_record_size))
        return false;
    if (!read_particles(s, n, b.get_particles(), [](const ParticleRecord &r, P &p) {
            [&]<size_t... j>(std::index_sequence<j...>) {
                ((p.*values[j] = r.values[j]), ...);
            }(std::make_index_sequence<10>());
            p.id = r.id;
            p.pdg_id = r.pdg_id;
        }))
        return false;
    b.*head = h;
    b.set_coasting(c);
    return true;
}

} // namespace bunch_file

#endif
