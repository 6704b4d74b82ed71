"""Which of the instruction sets the extension is compiled for this CPU lacks.

The check asks the processor itself through CPUID, run from a few bytes of machine code in an
executable page (an emulator reports the CPU it emulates there, while /proc/cpuinfo shows the
host's). Where such a page cannot be had, it falls back to the kernel's flags in /proc/cpuinfo.
Nothing here may use AVX2 or FMA itself: it runs before the extension is loaded.
"""

import ctypes
import mmap
import platform

REQUIRED = ("AVX2", "FMA")

# cpuid(leaf: edi, subleaf: esi, out: rdx) stores eax, ebx, ecx, edx at out[0..3].
_CPUID_CODE = bytes.fromhex(
    "53"  # push rbx (callee-saved, cpuid overwrites it)
    "89f8"  # mov eax, edi
    "89f1"  # mov ecx, esi
    "4989d0"  # mov r8, rdx
    "0fa2"  # cpuid
    "418900"  # mov [r8], eax
    "41895804"  # mov [r8+4], ebx
    "41894808"  # mov [r8+8], ecx
    "4189500c"  # mov [r8+12], edx
    "5b"  # pop rbx
    "c3"  # ret
)
# xgetbv(index: edi) returns edx:eax as one 64-bit value.
_XGETBV_CODE = bytes.fromhex(
    "89f9"  # mov ecx, edi
    "0f01d0"  # xgetbv
    "48c1e220"  # shl rdx, 32
    "4809d0"  # or rax, rdx
    "c3"  # ret
)


def _from_cpuid():
    """The missing sets as CPUID and XGETBV report them; None where code cannot be run."""
    try:
        page = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    except (OSError, AttributeError, ValueError):
        return None
    try:
        page.write(_CPUID_CODE)
        xgetbv_at = len(_CPUID_CODE)
        page.write(_XGETBV_CODE)
        base = ctypes.addressof(ctypes.c_char.from_buffer(page))
        cpuid = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32))(base)
        xgetbv = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint32)(base + xgetbv_at)

        def regs(leaf, subleaf=0):
            out = (ctypes.c_uint32 * 4)()
            cpuid(leaf, subleaf, out)
            return tuple(out)

        max_leaf = regs(0)[0]
        ecx1 = regs(1)[2]
        ebx7 = regs(7)[1] if max_leaf >= 7 else 0
        # AVX registers are usable only if the OS saves their state (OSXSAVE, then XCR0 bits 1-2).
        os_saves_avx = bool(ecx1 >> 27 & 1) and (xgetbv(0) & 0b110) == 0b110
        has = {
            "AVX2": os_saves_avx and bool(ecx1 >> 28 & 1) and bool(ebx7 >> 5 & 1),
            "FMA": os_saves_avx and bool(ecx1 >> 12 & 1),
        }
        del cpuid, xgetbv, base
        return [name for name in REQUIRED if not has[name]]
    finally:
        try:
            page.close()
        except BufferError:  # a ctypes view still holds the page; it goes with the process
            pass


def _from_proc_cpuinfo():
    """The missing sets as the kernel lists the first CPU's flags; None if it cannot be read."""
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    return [name for name in REQUIRED if name.lower() not in flags]
    except OSError:
        pass
    return None


def missing_instruction_sets():
    """Names from REQUIRED this CPU lacks; empty when it has them all or when nothing can tell."""
    if platform.machine().lower() not in ("x86_64", "amd64"):
        return list(REQUIRED)
    missing = _from_cpuid()
    if missing is None:
        missing = _from_proc_cpuinfo()
    return missing or []


def import_error(missing):
    """The error raised instead of loading the extension on a CPU that lacks `missing`."""
    return ImportError("zorv needs an x86-64 CPU with AVX2 and FMA; this one lacks " + " and ".join(missing))
