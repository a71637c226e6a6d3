#!/usr/bin/env bash
# Provides a CPython 3.14 interpreter with development headers, numpy, pytest
# and scikit-build-core, and prints its path (and nothing else) on stdout;
# progress goes to stderr.
#
# Debian bookworm has no python3.14, and sid's binaries need a newer glibc than
# the host's, so sid's packages are unpacked into a private prefix together
# with sid's own glibc and C++ runtime and patched to use them.  The host's apt
# and dpkg state are never touched.
#
# Environment:
#   XDG_CACHE_HOME           cache root (default ~/.cache); the prefix lives in
#                            $XDG_CACHE_HOME/kestrova/py314 and is not
#                            relocatable: moving it means provisioning again
#   KESTROVA_DEBIAN_MIRROR   override the Debian mirror taken from apt's config
#   KESTROVA_SID_KEYRING     override the keyring checked against sid's Release
#                            (for exercising the fallback path)
set -euo pipefail

# Bump whenever the package set or the fix-ups change so that old prefixes are
# rebuilt instead of trusted.
RECIPE=1

PACKAGES=(python3.14 python3.14-dev python3.14-venv python3-pytest python3-numpy
          python3-scikit-build-core python3-pip-whl libblas3 liblapack3)
# Packages whose maintainer scripts matter only to a real dpkg install, or whose
# headers must never reach bookworm's g++ (sid's libc headers), or which we
# want the host's copy of (CA store, openssl config).
EXCLUDE=(dpkg debconf libselinux1 libpcre2-8-0 libmd0 libc6-dev libc-dev-bin
         linux-libc-dev zlib1g-dev libexpat1-dev ca-certificates openssl)
MACHINE_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

log() { printf 'python314: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

has_headers() {  # $1 = interpreter; succeeds if it can build extensions
  local inc
  inc=$("$1" -c 'import sysconfig; print(sysconfig.get_path("include"))' 2>/dev/null) &&
    [[ -n $inc && -f $inc/Python.h ]]
}

# A python3.14 that is already usable wins: nothing to provision.
if command -v python3.14 >/dev/null 2>&1 && has_headers python3.14; then
  # sys.executable resolves shims (pyenv) to the real binary.
  python3.14 -c 'import sys; print(sys.executable)'
  exit 0
fi

CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/kestrova/py314
ROOT=$CACHE/root
DEBS=$CACHE/debs
APTDIR=$CACHE/apt
STAMP=$CACHE/provisioned
PY=$ROOT/usr/bin/python3.14
STAMP_TEXT="recipe=$RECIPE root=$ROOT"

stamp_ok() { [[ -f $STAMP && -x $PY && $(<"$STAMP") == "$STAMP_TEXT" ]]; }

if stamp_ok; then
  printf '%s\n' "$PY"
  exit 0
fi

mkdir -p "$CACHE"
# Two concurrent callers (make -j, two shells) must not unpack over each other.
exec 9>"$CACHE/.lock"
flock -n 9 || { log "waiting for another provisioning run"; flock 9; }
if stamp_ok; then
  printf '%s\n' "$PY"
  exit 0
fi

for tool in apt-get dpkg-deb patchelf flock realpath; do
  command -v "$tool" >/dev/null 2>&1 ||
    die "$tool not found; install it (as root: make deps)"
done
[[ -f $MACHINE_KEYRING ]] ||
  die "$MACHINE_KEYRING not found; install debian-archive-keyring (as root: make deps)"

MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch 2>/dev/null || true)
[[ -n $MULTIARCH ]] || die "cannot determine the multiarch triplet (install dpkg-dev)"

T0=$SECONDS

# --- mirror -----------------------------------------------------------------
# apt itself parses both sources.list and deb822 .sources files, so ask it which
# URI serves the host's own release instead of parsing them again here.
mirror=${KESTROVA_DEBIAN_MIRROR:-}
if [[ -z $mirror ]]; then
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  # shellcheck disable=SC2016  # apt's own $(FIELD) placeholders
  mirror=$(apt-get indextargets --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' 2>/dev/null |
    awk -v c="$codename" '$1 == "deb" && $2 == c && $3 !~ /^(cdrom|file|copy):/ { print $3; exit }')
fi
[[ -n $mirror ]] || die "no Debian mirror for the host's release in apt's sources; set KESTROVA_DEBIAN_MIRROR"
mirror=${mirror%/}
log "mirror: $mirror"

# --- private apt --------------------------------------------------------------
# apt_in DIR ARGS...: apt-get against the private state in DIR.  The host's
# apt.conf.d still applies (proxies, timeouts); its hooks are cleared so that
# our updates do not poke the host's package tooling.
write_apt_conf() {  # $1 = dir, $2 = suite, $3 = keyring
  local d=$1
  mkdir -p "$d/lists/partial" "$d/cache/archives/partial" "$d/etc/sources.list.d" "$d/etc/preferences.d"
  : >"$d/status"  # empty: apt must resolve the full closure, not rely on the host's packages
  printf 'deb [signed-by=%s] %s %s main\n' "$3" "$mirror" "$2" >"$d/etc/sources.list"
  cat >"$d/apt.conf" <<EOF
Dir::Etc::SourceList "$d/etc/sources.list";
Dir::Etc::SourceParts "$d/etc/sources.list.d";
Dir::Etc::Preferences "$d/etc/preferences";
Dir::Etc::PreferencesParts "$d/etc/preferences.d";
Dir::State "$d";
Dir::State::Lists "$d/lists";
Dir::State::status "$d/status";
Dir::Cache "$d/cache";
Dir::Cache::archives "$d/cache/archives";
APT::Sandbox::User "root";
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Debug::NoLocking "true";
Acquire::Languages "none";
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
#clear DPkg::Pre-Invoke;
#clear DPkg::Post-Invoke;
EOF
}
apt_in() { local d=$1; shift; apt-get -q -c "$d/apt.conf" "$@"; }

APT_OUT=
apt_update() {  # $1 = dir; fails unless the index was fetched and verified
  local d=$1 rc=0
  APT_OUT=$(apt_in "$d" update 2>&1) || rc=$?
  printf '%s\n' "$APT_OUT" >&2
  # apt only warns (exit 0) for some signature problems; a verified index
  # leaves a Packages file behind.
  ((rc == 0)) && ! signature_problem && compgen -G "$d/lists/*_Packages*" >/dev/null
}
signature_problem() { grep -qE 'NO_PUBKEY|EXPKEYSIG|BADSIG|is not signed|GPG error' <<<"$APT_OUT"; }

SID=$APTDIR/sid
sid_keyring=${KESTROVA_SID_KEYRING:-$MACHINE_KEYRING}
write_apt_conf "$SID" sid "$sid_keyring"
log "updating sid package index"
if ! apt_update "$SID"; then
  signature_problem || die "apt-get update for sid failed"
  # sid is signed by the two newest automatic archive keys; once both postdate
  # the host's keyring, take a newer debian-archive-keyring from a release the
  # host's keyring still verifies (a release stays signed by its own stable
  # key), so every step remains signature-checked.
  log "sid's Release does not verify with $sid_keyring; fetching a newer keyring"
  KR=$APTDIR/keyring
  newkr=
  for suite in stable trixie; do
    rm -rf "$KR"
    write_apt_conf "$KR" "$suite" "$MACHINE_KEYRING"
    apt_update "$KR" || continue
    mkdir -p "$KR/deb"
    (cd "$KR/deb" && apt_in "$KR" download debian-archive-keyring >&2) || continue
    dpkg-deb -x "$KR"/deb/debian-archive-keyring_*.deb "$KR/x" || continue
    if [[ -f $KR/x/usr/share/keyrings/debian-archive-keyring.gpg ]]; then
      newkr=$KR/x/usr/share/keyrings/debian-archive-keyring.gpg
      break
    fi
  done
  [[ -n $newkr ]] || die "could not obtain a keyring that verifies sid"
  log "using $suite's debian-archive-keyring for sid"
  rm -rf "$SID"
  write_apt_conf "$SID" sid "$newkr"
  apt_update "$SID" || die "sid's Release does not verify even with $suite's keyring"
fi

# --- closure ----------------------------------------------------------------
log "resolving ${PACKAGES[*]}"
sim=$(apt_in "$SID" -s install "${PACKAGES[@]}" 2>&1) || { printf '%s\n' "$sim" >&2; die "apt could not resolve the package set"; }
declare -A skip=()
for p in "${EXCLUDE[@]}"; do skip[$p]=1; done
want=()
while read -r _ name ver _; do
  [[ -n ${skip[$name]:-} ]] && continue
  want+=("$name=${ver#(}")
done < <(grep '^Inst ' <<<"$sim")
((${#want[@]})) || die "empty closure"
log "${#want[@]} packages in the closure"

# --- download (cached) ------------------------------------------------------
# apt-get download skips files already present with the indexed checksum and
# re-fetches damaged ones, so the cache needs no bookkeeping of its own.
mkdir -p "$DEBS"
uris=$(apt_in "$SID" --print-uris download "${want[@]}" | grep "^'") ||
  die "apt could not locate the packages"
log "downloading (cached in $DEBS)"
(cd "$DEBS" && apt_in "$SID" download "${want[@]}" >&2) || die "download failed"
declare -A keep=()
while read -r _ file _ _; do keep[$file]=1; done <<<"$uris"
# Drop superseded versions so the cache does not grow with every sid upload.
for f in "$DEBS"/*.deb; do
  if [[ -e $f && -z ${keep[$(basename "$f")]:-} ]]; then rm -f "$f"; fi
done

# --- unpack -----------------------------------------------------------------
log "unpacking into $ROOT"
rm -f "$STAMP"
rm -rf "$ROOT"
mkdir -p "$ROOT"
while read -r _ file _ _; do
  dpkg-deb -x "$DEBS/$file" "$ROOT"
done <<<"$uris"
[[ -x $PY ]] || die "$PY missing after unpacking"

# --- fix-ups ----------------------------------------------------------------
LIBDIR=$ROOT/usr/lib/$MULTIARCH
rpath=$LIBDIR
if [[ -d $ROOT/lib/$MULTIARCH && ! -L $ROOT/lib ]]; then rpath+=:$ROOT/lib/$MULTIARCH; fi

# The host's loader would pair bookworm's glibc with sid's binaries; sid's own
# loader plus DT_RPATH (which, unlike RUNPATH, also governs the dependencies of
# every library and extension module loaded later) keeps the process on sid's
# libraries.
for f in "$ROOT"/usr/bin/*; do
  [[ -f $f && ! -L $f ]] || continue
  [[ $(head -c4 "$f" | od -An -c | tr -d ' ') == '177ELF' ]] || continue
  interp=$(patchelf --print-interpreter "$f" 2>/dev/null) || continue  # static
  ldso=$LIBDIR/$(basename "$interp")
  [[ -e $ldso ]] || die "loader $ldso missing"
  patchelf --set-interpreter "$ldso" --force-rpath --set-rpath "$rpath" "$f"
done
# Our extension is built by bookworm's g++ but must run on sid's libstdc++,
# which is only guaranteed if the interpreter loads it before anything else can
# pull the host's copy via ld.so.cache.
patchelf --add-needed libstdc++.so.6 --add-needed libgcc_s.so.1 "$PY"

# Debian creates these as alternatives in postinst, which never runs here;
# without them numpy silently loads the host's BLAS.
for lib in blas lapack; do
  [[ -e $LIBDIR/$lib/lib$lib.so.3 ]] || die "$LIBDIR/$lib/lib$lib.so.3 missing"
  ln -sfn "$lib/lib$lib.so.3" "$LIBDIR/lib$lib.so.3"
done

# The multiarch wrapper includes <$MULTIARCH/python3.14/pyconfig.h> from the
# compiler's default include path, i.e. the host's /usr/include.
cp -f "$ROOT/usr/include/$MULTIARCH/python3.14/pyconfig.h" "$ROOT/usr/include/python3.14/pyconfig.h"

# Absolute symlinks (e.g. lib/python3.14/sitecustomize.py -> /etc/python3.14/...)
# would escape into the host; point those whose target we ship into the prefix.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  if [[ -e $ROOT$target || -L $ROOT$target ]]; then
    ln -sfn "$(realpath -m -s --relative-to="$(dirname "$link")" "$ROOT$target")" "$link"
  fi
done < <(find "$ROOT" -type l -lname '/*' -print0)

# Scripts' shebangs name the host's /usr/bin/python3 (bookworm's 3.11).
for f in "$ROOT"/usr/bin/*; do
  [[ -f $f && ! -L $f ]] || continue
  if head -n1 "$f" | grep -qE '^#! ?/usr/bin/python3'; then
    sed -i -E "1s|^#! ?/usr/bin/python3[.0-9]*|#!$PY|" "$f"
  fi
done

# sysconfig's recorded install paths still say /usr: headers, LIBPL and the
# wheel directory venv's ensurepip reads (the host's old pip wheel breaks it).
# Only values that are paths are rewritten; compiler flags keep the host's
# /usr/include, which is what bookworm's g++ must see.
export KESTROVA_ROOT=$ROOT
"$PY" -I -S - <<'EOF' || die "rewriting sysconfig data failed"
import glob, json, os, re, pprint
root = os.environ["KESTROVA_ROOT"]
libdir = os.path.join(root, "usr/lib/python3.14")

def fix(v):
    if not isinstance(v, str) or not v.startswith("/usr"):
        return v
    parts = re.split(r"([: ])", v)
    if not all(p in (":", " ", "") or p.startswith("/") for p in parts):
        return v
    return "".join(root + p if p == "/usr" or p.startswith("/usr/") else p for p in parts)

n = 0
for path in glob.glob(os.path.join(libdir, "_sysconfigdata_*.py")):
    if os.path.islink(path):
        continue
    ns = {}
    with open(path) as fh:
        exec(fh.read(), ns)
    data = {k: fix(v) for k, v in ns["build_time_vars"].items()}
    with open(path, "w") as fh:
        fh.write("# system configuration generated and used by the sysconfig module\n")
        fh.write("build_time_vars = ")
        pprint.pprint(data, stream=fh)
    n += 1

def walk(o):
    if isinstance(o, dict):
        return {k: walk(v) for k, v in o.items()}
    if isinstance(o, list):
        return [walk(v) for v in o]
    return fix(o)

for path in glob.glob(os.path.join(libdir, "_sysconfig_vars_*.json")) + \
        glob.glob(os.path.join(libdir, "build-details*.json")):
    if os.path.islink(path):
        continue
    with open(path) as fh:
        data = json.load(fh)
    with open(path, "w") as fh:
        json.dump(walk(data), fh, indent=2)
        fh.write("\n")
if not n:
    raise SystemExit("no _sysconfigdata module found")
EOF
unset KESTROVA_ROOT
# pkg-config users would otherwise get the host's (absent) python headers.
sed -i "s|^prefix=/usr\$|prefix=$ROOT/usr|" "$LIBDIR"/pkgconfig/python-3.14*.pc

# postinst would byte-compile; without it every first import compiles.
log "byte-compiling"
"$PY" -I -m compileall -q -j0 "$ROOT/usr/lib/python3.14" "$ROOT/usr/lib/python3/dist-packages" >/dev/null 2>&1 ||
  log "warning: some files did not byte-compile"

# --- checks -------------------------------------------------------------------
log "checking the interpreter"
export KESTROVA_ROOT=$ROOT
"$PY" -I - <<'EOF' || die "smoke check failed"
import os, sys, sysconfig
root = os.environ["KESTROVA_ROOT"]
usr = os.path.join(root, "usr")
import encodings
assert sys.prefix == usr and sys.base_prefix == usr, (sys.prefix, sys.base_prefix)
import ssl, sqlite3, zoneinfo, numpy, pytest, scikit_build_core
inc = sysconfig.get_path("include")
assert inc.startswith(usr + "/") and os.path.isfile(os.path.join(inc, "Python.h")), inc
for key in ("INCLUDEPY", "LIBDIR", "LIBPL", "BINDIR", "WHEEL_PKG_DIR"):
    val = sysconfig.get_config_var(key)
    assert val and val.startswith(usr + "/"), (key, val)
wheels = sysconfig.get_config_var("WHEEL_PKG_DIR")
assert any(f.startswith("pip-") for f in os.listdir(wheels)), wheels
numpy.linalg.solve(numpy.eye(3), numpy.ones(3))  # loads BLAS/LAPACK
zoneinfo.ZoneInfo("Europe/Paris")
# glibc maps its gconv cache from a compiled-in host path; it is data, and
# no conversion a Python process makes loads a module listed in it.
multiarch = sysconfig.get_config_var("MULTIARCH")
host_libdirs = tuple(d + "/" + multiarch + "/" for d in ("/lib", "/usr/lib"))
foreign = set()
with open("/proc/self/maps") as fh:
    for line in fh:
        fields = line.split(None, 5)
        if len(fields) < 6 or not fields[5].startswith("/"):
            continue
        path = fields[5].strip()
        if path.startswith(root + "/") or path.endswith("/gconv/gconv-modules.cache"):
            continue
        if ".so" in os.path.basename(path) or path.startswith(host_libdirs):
            foreign.add(path)
assert not foreign, "host libraries mapped: " + ", ".join(sorted(foreign))
EOF
unset KESTROVA_ROOT

# The project installs its module into a venv that borrows these packages.
venv=$(mktemp -d)
trap 'rm -rf "$venv"' EXIT
"$PY" -I -m venv --without-pip --system-site-packages "$venv/v" ||
  die "venv creation failed"
"$venv/v/bin/python" -c 'import numpy, pytest, scikit_build_core' ||
  die "a --system-site-packages venv does not see numpy, pytest and scikit-build-core"
rm -rf "$venv"
trap - EXIT

printf '%s\n' "$STAMP_TEXT" >"$STAMP"
log "ready in $((SECONDS - T0)) s: $PY"
printf '%s\n' "$PY"
