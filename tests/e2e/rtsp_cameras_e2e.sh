#!/usr/bin/env bash
# The unit's program with two network cameras (GStreamer's RTSP server: a
# JPEG source without authentication, an H.264 file behind Digest) and a
# file camera: every network camera reaches PLAY, and SIGINT ends the
# program within 5 s with the receiver stopped.
#
#   rtsp_cameras_e2e.sh SOURCE_DIR BINARY_DIR
#
# Exit 77 (skipped) where no mount namespace can be made.
set -euo pipefail
src=$1
build=$2
fixtures=$src/tests/fixtures
bash "$fixtures/nsrun.sh" -- true || exit $?

work=$build/test-out/rtsp_cameras_e2e
rm -rf "$work"
mkdir -p "$work"
source "$fixtures/unit_session.sh"
servers=()
cleanup() {
  [ -z "${unit_job-}" ] || unit_stop 5 || true
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2> /dev/null || true; done
}
trap cleanup EXIT

ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 20 -c:v libx264 -g 25 \
  -pix_fmt yuv420p -y "$work/scene.mp4"
# serve NAME ARGS...: starts a server (not in a subshell, so that the
# clean-up knows its process); port_of NAME waits for its port.
serve() {
  local name=$1
  shift
  /usr/bin/python3 "$fixtures/rtsp_server.py" "$@" > "$work/$name.out" 2>&1 &
  servers+=("$!")
}
port_of() {
  for _ in $(seq 300); do grep -q '^ready ' "$work/$1.out" && break; sleep 0.1; done
  sed -n 's/^ready //p' "$work/$1.out"
}
serve jpeg
serve h264 --file "$work/scene.mp4" --digest admin:secret
jpeg=$(port_of jpeg)
h264=$(port_of h264)
[ -n "$jpeg" ] && [ -n "$h264" ] || { echo "the RTSP servers did not start"; cat "$work"/*.out; exit 1; }

port=$(free_port)
cfg=$work/cfg.json
cat > "$cfg" <<JSON
[{"type": "action", "actid": 1, "method": "speed"},
 {"type": "camera", "camid": 1, "bufsize": 64, "source": "rtsp", "enabled": 1, "url": "rtsp://127.0.0.1:$jpeg/test"},
 {"type": "camera", "camid": 2, "bufsize": 64, "source": "rtsp", "enabled": 1, "url": "rtsp://admin:secret@127.0.0.1:$h264/test"},
 {"type": "camera", "camid": 3, "bufsize": 64, "source": "file", "enabled": 1, "fps": 25, "url": "$work/scene.mp4"},
 {"type": "global", "webserver": $port}]
JSON

unit_start "$work" "$build/bin/kovira" "$cfg" --
expect "camera 1 plays" unit_wait_line "Camera (camid=1) setup responce successfully processed" 60
expect "camera 2 plays behind Digest" unit_wait_line "Camera (camid=2) setup responce successfully processed" 60
expect "the file camera plays" unit_wait_line "Input #0, mov,mp4" 30
unit_stop 5
expect "SIGINT ends the program with 0" test "$unit_status" -eq 0
expect "the receiver stops" grep -qF "Stopping RTSP receiver" "$work/console.txt"
[ "$failed" -eq 0 ] || cat "$work/console.txt" | tail -40
exit $failed
