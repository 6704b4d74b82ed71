#pragma once

#include <algorithm>
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "core/metric.h"
#include "core/serialize.h"

// The 9-byte header that opens every index file (and the base image nested in a re-ranking
// index): the magic "ZORV", the format version as u32, the index kind as u8.
namespace trovix::detail {

inline constexpr char kMagic[4] = {'Z', 'O', 'R', 'V'};
// Version 2 bodies carry an id map; version 1 bodies (every slot live, automatic ids) still load.
inline constexpr std::uint32_t kFormatVersion = 2;
// Written only by an index with automatic ids that was compacted: its id map may keep those ids
// per slot. Everything else is written as version 2, byte for byte as before.
inline constexpr std::uint32_t kRemappedIdsVersion = 3;

// An index measuring by a metric other than l2 is written in this version: its Flat or IVF body
// opens with the metric as u8, and is otherwise version 3's.
inline constexpr std::uint32_t kMetricVersion = 4;

// Written only by an IVF index with 4-bit PQ codes (K = 16) or scalar codes: its lists hold
// 4-bit codes in blocks of 32 (core/fast_scan.h), and its codebook flag may name a scalar
// quantiser (2). The body is otherwise version 4's, opening with the metric byte, which may now
// be 0 (l2).
inline constexpr std::uint32_t kCodesVersion = 5;

// Written by every index: version 5's bodies (opening with the metric byte) whose large arrays
// (vectors, codes, list entries) are aligned arrays (core/serialize.h), so that a mapped file
// serves them in place.
inline constexpr std::uint32_t kAlignedVersion = 6;

// Whether the large arrays of a body of this version are aligned arrays.
inline constexpr bool has_aligned_arrays(std::uint32_t version) {
    return version >= kAlignedVersion;
}

// The version a body is written in: the one its id map needs, or kMetricVersion for any metric
// but l2 (an l2 index keeps writing the bytes it always wrote).
inline constexpr std::uint32_t body_version(std::uint32_t id_map_version, Metric metric) {
    return metric == Metric::L2 ? id_map_version : kMetricVersion;
}

// The metric byte of a version 4 body.
inline void write_metric(std::ostream& out, std::uint32_t version, Metric metric) {
    if (version >= kMetricVersion)
        write_scalar<std::uint8_t>(out, static_cast<std::uint8_t>(metric));
}

// The metric of a body of this version: l2 before version 4. Throws "corrupt file: unknown
// metric" for a byte that names no metric, or names l2 in version 4 (never written there).
inline Metric read_metric(std::istream& in, std::uint32_t version) {
    if (version < kMetricVersion) return Metric::L2;
    const auto metric = read_scalar<std::uint8_t>(in);
    if (version >= kCodesVersion && metric == static_cast<std::uint8_t>(Metric::L2))
        return Metric::L2;
    if (metric != static_cast<std::uint8_t>(Metric::InnerProduct) &&
        metric != static_cast<std::uint8_t>(Metric::Cosine))
        throw std::runtime_error("corrupt file: unknown metric");
    return static_cast<Metric>(metric);
}

// Whether a body of this format version ends with an id map.
inline constexpr bool has_id_map(std::uint32_t version) { return version >= 2; }

enum class IndexKind : std::uint8_t { Flat = 1, IVF = 2, Refine = 3, HNSW = 4 };

inline void write_header(std::ostream& out, IndexKind kind,
                         std::uint32_t version = kFormatVersion) {
    out.write(kMagic, sizeof(kMagic));
    write_scalar<std::uint32_t>(out, version);
    write_scalar<std::uint8_t>(out, static_cast<std::uint8_t>(kind));
}

struct Header {
    std::uint32_t version;  // 1 to 6
    std::uint8_t kind;      // not yet checked against IndexKind
};

// Reads and checks the magic and the version; throws "truncated file", "not a zorv index
// file" or "unsupported format version".
inline Header read_header(std::istream& in) {
    char magic[sizeof(kMagic)];
    in.read(magic, sizeof(magic));
    if (!in) throw std::runtime_error("truncated file");
    if (!std::equal(std::begin(magic), std::end(magic), std::begin(kMagic)))
        throw std::runtime_error("not a zorv index file");
    const auto version = read_scalar<std::uint32_t>(in);
    if (version < 1 || version > kAlignedVersion)
        throw std::runtime_error("unsupported format version");
    return {version, read_scalar<std::uint8_t>(in)};
}

}  // namespace trovix::detail
