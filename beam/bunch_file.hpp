#ifndef HALVEX_BEAM_BUNCH_FILE_HPP
#define HALVEX_BEAM_BUNCH_FILE_HPP

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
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
// Reading a new bunch on one thread goes through a smaller buffer: its records
// and the particles made from them then stay in the core's own cache between
// the read, the growth of the bunch and the conversion. With more threads the
// serial growth would leave the particles in the wrong core's cache anyway,
// and the larger blocks start the workers less often.
constexpr size_t records_per_read_block = size_t(1) << 13;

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

// Reads n particle records into out, which changes only when all of them
// arrived: each particle starts as P() and then receives its record through
// take(record, particle), called from worker threads. Memory grows with the
// data that actually arrives, except when the stream vouches for all n
// records and out has room for them.
template <class P, class Take>
bool read_particles(IStream &s, uint64_t n, std::vector<P> &out, Take &&take) {
    const size_t known = s.remaining();
    if (known != IStream::unknown_size && n <= known / particle_record_size && n <= out.capacity()) {
        // The target already holds the memory: read every record first, then
        // overwrite its particles, instead of building a new vector.
        std::unique_ptr<ParticleRecord[]> records(new ParticleRecord[n]);
        const size_t bytes = n * particle_record_size;
        advise_huge_pages(records.get(), bytes);
        if (s.read(reinterpret_cast<char *>(records.get()), bytes) != bytes)
            return false;
        out.resize(n);
        P *first = out.data();
        HVX::parallel_for(
            n,
            [&](size_t, size_t i0, size_t i1) {
                for (size_t i = i0; i < i1; ++i) {
                    first[i] = P();
                    take(records[i], first[i]);
                }
            },
            threads_for_records(n));
        return true;
    }
    std::vector<P> result;
    result.reserve(
        std::min<uint64_t>(n, known == IStream::unknown_size ? records_per_block : known / particle_record_size));
    // The first touch of a large new bunch's memory costs more than reading
    // the file: let the workers take those page faults in parallel, one write
    // per page of the still unused storage, so that the serial resizes below
    // find the pages in place.
    unsigned char *storage = reinterpret_cast<unsigned char *>(result.data());
    advise_huge_pages(storage, result.capacity() * sizeof(P));
    const size_t page = 4096, pages = result.capacity() * sizeof(P) / page;
    HVX::parallel_for(pages, [storage, page](size_t, size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; ++i)
            storage[i * page] = 0;
    });
    const size_t block = threads_for_records(n) > 1 ? records_per_block : records_per_read_block;
    std::vector<ParticleRecord> buffer(std::min<uint64_t>(n, block));
    for (uint64_t done = 0; done < n;) {
        const size_t k = size_t(std::min<uint64_t>(n - done, block));
        const size_t bytes = k * particle_record_size;
        if (s.read(reinterpret_cast<char *>(buffer.data()), bytes) != bytes)
            return false;
        result.resize(done + k);
        P *first = result.data() + done;
        const ParticleRecord *records = buffer.data();
        HVX::parallel_for(
            k,
            [&](size_t, size_t i0, size_t i1) {
                for (size_t i = i0; i < i1; ++i)
                    take(records[i], first[i]);
            },
            threads_for_records(k));
        done += k;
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

// Reads such a record; the bunch changes only when all of it arrived, and its
// particles then start from P() defaults.
template <class Bunch, class P>
bool read_bunch(IStream &s, Bunch &b, double Bunch::*head, double P::*const (&values)[10]) {
    double h, c;
    uint64_t n;
    if (!read_version(s) || !read_f64(s, h) || !read_f64(s, c) || !read_count(s, n, particle_record_size))
        return false;
    if (!read_particles(s, n, b.get_particles(), [&](const ParticleRecord &r, P &p) {
            for (int j = 0; j < 10; ++j)
                p.*values[j] = r.values[j];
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
