#!/usr/bin/env bash
# The unit's program with network cameras (GStreamer's RTSP server, VLC) and
# file cameras, one run per mode:
#   sigint      a JPEG camera without login, an H.264 camera behind Digest and
#               a file camera reach PLAY; the H.264 camera is disabled at run
#               time; SIGINT ends the program within 5 s with the receiver
#               stopped (PROGRAM: an AddressSanitizer build, say)
#   live        a server expiring sessions after 8 s streams 30 s without a
#               gap; a VLC server; MP4 and MKV file cameras: their stored
#               frames decode through the camera pages
#   restart     the server killed and started again on its port: frames again
#               within 75 s
#   scene DIR   the demo scene with 5000 frames of empty road after its last
#               vehicle, for the two runs below (DIR shared with them)
#   scene-rtsp DIR, scene-file DIR   that scene through a network camera
#               (GStreamer; parameter sets only in the SDP, as many cameras
#               send them) or a file camera at 25 fps: one speed per vehicle
#               within 3 %, each recorded vehicle refused by the grey-frame
#               evidence, no frame dropped
#   scene-file-bframes DIR   the same through a file camera from the scene
#               encoded again with two B-frames between references: the
#               same speeds, and the frames are stored as B-frames
#   scenes DIR  the three runs above side by side (each waits minutes for
#               its tracks to end on about a sixth of a core), their reports
#               one after the other
#   scene-bf3-GOP-KIND DIR   the scene encoded again with x264 --bframes 3,
#               GOP closed or open, through a file camera of the MP4 (KIND
#               mp4) or of the same stream as a raw .h264 file (KIND h264):
#               the runs of scene-file; beside the three above in scenes,
#               where each raw file's speeds must match its MP4's within 0.5 %
#
#   rtsp_cameras_e2e.sh SOURCE_DIR BINARY_DIR [MODE [DIR|PROGRAM]]
set -euo pipefail
src=$1
build=$2
mode=${3:-sigint}
fixtures=$src/tests/fixtures
python=/usr/bin/python3
bash "$fixtures/nsrun.sh" -- true || exit $?
source "$fixtures/unit_session.sh"
# Every run holds the receiver's UDP ports 8000/8001: each in a network
# namespace of its own, so that runs side by side (scenes, below) and other
# tests, of this checkout or another, never meet on them. The runs of
# scenes bind nothing there: each of them makes its own.
[ "$mode" = scenes ] || own_network "$0" "$@"

if [ "$mode" = scenes ]; then
  dir=${4:?scenes needs the scene folder}
  out=$build/test-out/rtsp_cameras_e2e-scenes
  rm -rf "$out"
  mkdir -p "$out"
  runs=(scene-rtsp scene-file scene-file-bframes)
  # Raw B-frame files (stamped from their pictures' order) beside their MP4.
  runs+=(scene-bf3-closed-mp4 scene-bf3-closed-h264 scene-bf3-open-mp4 scene-bf3-open-h264)
  pids=()
  for run in "${runs[@]}"; do
    bash "$0" "$src" "$build" "$run" "$dir" > "$out/$run.log" 2>&1 &
    pids+=("$!")
  done
  status=0
  for i in "${!runs[@]}"; do
    code=0
    wait "${pids[$i]}" || code=$?
    echo "==== $(basename "$0") ${runs[$i]}: exit $code"
    cat "$out/${runs[$i]}.log"
    [ "$status" -ne 0 ] || status=$code
  done
  # ---- Raw B-frame files measure what the same stream in MP4 measures.
  for gop in closed open; do
    code=0
    echo "==== $(basename "$0") scene-bf3-$gop: the raw file's speeds against the MP4's"
    "$python" "$src/tests/e2e/check_module_run.py" compare --truth "$dir/truth.json" \
      --cfg "$build/test-out/rtsp_cameras_e2e-scene-bf3-$gop-h264/run.json" --within 0.005 \
      --console "$build/test-out/rtsp_cameras_e2e-scene-bf3-$gop-h264/console.txt" \
      --other "$build/test-out/rtsp_cameras_e2e-scene-bf3-$gop-mp4/console.txt" || code=$?
    [ "$status" -ne 0 ] || status=$code
  done
  exit "$status"
fi

work=$build/test-out/rtsp_cameras_e2e-$mode
# Another program (sigint): its build folder's name tells the runs apart.
[[ $mode != sigint || -z ${4-} ]] || work+=-$(basename "$(dirname "$(dirname "$4")")")
e2e_begin "$work"

# video NAME SECONDS: a 320x240 H.264 test picture, one key frame a second,
# no B frames (as cameras send; the decode stage numbers B frames wrongly).
video() {
  ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=320x240:rate=25" -t "$2" -c:v libx264 -g 25 -bf 0 \
    -pix_fmt yuv420p -y "$work/$1"
}
# serve NAME ARGS...: starts a server as a peer (not in a subshell, so that
# the clean-up knows it); port_of NAME waits for its port (a failed
# $(port_of NAME) ends the script).
serve() {
  local name=$1
  shift
  peer "$name" /usr/bin/python3 "$fixtures/rtsp_server.py" "$@"
}
port_of() {
  until_ok 30 grep -q '^ready ' "$work/$1.out" || { echo "server $1 did not start" >&2; cat "$work/$1.out" >&2; exit 1; }
  sed -n 's/^ready //p' "$work/$1.out"
}
camera() {  # camera CAMID SOURCE URL: one camera section
  printf '{"type": "camera", "camid": %s, "bufsize": 64, "source": "%s", "enabled": 1, "fps": 25, "url": "%s"},\n' \
    "$1" "$2" "$3"
}
start_unit() {  # start_unit CAMERA-SECTIONS [PROGRAM]
  port=$(free_port)
  printf '[{"type": "action", "actid": 1, "method": "speed"},\n%s{"type": "global", "webserver": %s}]\n' \
    "$1" "$port" > "$work/cfg.json"
  unit_start "$work" "${2:-$build/bin/kovira}" "$work/cfg.json" --
}
age() { page "/debug/cam$1/timeout.txt"; }
fresh() { local a; a=$(age "$1"); [ -n "$a" ] && [ "$a" -le 2 ]; }
vlc_describes() {  # vlc_describes PORT: the server answers DESCRIBE with a video section
  "$python" -c 'import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
s.sendall(b"DESCRIBE rtsp://127.0.0.1:%s/test RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % sys.argv[1].encode())
reply = b""
while b"m=video" not in reply:
    reply += s.recv(65536) or sys.exit(1)' "$1" 2> /dev/null
}
# decodes CAMID: the camera's last stored frame comes back as a 320x240 PNG
# (the unit decodes H.264 from its store for the page).
decodes() {
  page "/debug/cam$1/frame-last.png" | "$python" -c 'import struct, sys
d = sys.stdin.buffer.read()
sys.exit(not (d[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", d[16:24]) == (320, 240)))'
}

case $mode in
sigint)
  video scene.mp4 20
  serve jpeg
  serve h264 --file "$work/scene.mp4" --digest admin:secret
  jpeg=$(port_of jpeg)
  h264=$(port_of h264)
  start_unit "$(camera 1 rtsp "rtsp://127.0.0.1:$jpeg/test")$(camera 2 rtsp \
    "rtsp://admin:secret@127.0.0.1:$h264/test")$(camera 3 file "$work/scene.mp4")" "${4-}"
  expect "camera 1 plays" unit_wait_line "Camera (camid=1) setup responce successfully processed" 60
  expect "camera 2 plays behind Digest" unit_wait_line "Camera (camid=2) setup responce successfully processed" 60
  expect "the file camera plays" unit_wait_line "Input #0, mov,mp4" 30
  expect "frames from all three" until_ok 30 eval 'fresh 1 && fresh 2 && fresh 3'
  buffers=$(page /debug/rtsp/buffer/)
  expect "the buffer page lists camera 1" grep -qF "camid: 1, frames count: " <<< "$buffers"
  expect "the buffer page lists camera 1's URL" grep -qF "url: rtsp://127.0.0.1:$jpeg/test" <<< "$buffers"
  expect "camera 1's log runs OPTIONS to PLAY" eval 'page /debug/cam1/rtsp.log | tr "\n" " " | grep -q "OPTIONS .*DESCRIBE .*SETUP .*PLAY "'
  expect "no log for a camera that is not there" test "$(status_of /debug/cam7/rtsp.log)" = 404
  # Camera 2 disabled at run time: its session and threads live on, and the
  # exit must still stop them before the receiver frees its sockets.
  expect "camera 2 disabled at run time" eval 'page "/config/update?type=camera" -H "Content-Type: application/json" \
    -d "{\"type\": \"camera\", \"camid\": 2, \"enabled\": 0}" | grep -q "\"enabled\": 0"'
  unit_stop 5
  expect "SIGINT ends the program with 0 within 5 s" test "$unit_status" -eq 0
  expect "the receiver stops" grep -qF "Stopping RTSP receiver" "$work/console.txt"
  # An instrumented program reports into its console.
  expect "no sanitizer report" eval '! grep -q "^==[0-9]*==\(ERROR\|WARNING\)" "$work/console.txt"'
  unit_report
  ;;
live)
  video long.mp4 45
  # VLC ends its clients' stream where the loop starts again (the unit's
  # watchdog reconnects a minute later): no loop within the run.
  video vlc.mp4 150
  video a.mp4 10
  video b.mkv 10
  serve expiring --file "$work/long.mp4" --timeout 8
  expiring=$(port_of expiring)
  vlc=$(free_port)
  # VLC refuses root: it runs as nobody, from a folder of its own.
  user_dir nobody
  install -m 0644 "$work/vlc.mp4" "$user_dir"
  peer vlc runuser -u nobody -- env -C "$user_dir" HOME="$user_dir/home" cvlc -I dummy -q "$user_dir/vlc.mp4" \
    --loop --sout "#rtp{sdp=rtsp://127.0.0.1:$vlc/test}" --sout-keep
  # VLC answers DESCRIBE as soon as it listens, but without any media until
  # its input runs (seconds later on a busy machine). A camera refused then
  # is dialled again only by the unit's 61-s watchdog, after this run's
  # limits: the unit starts once VLC describes its video.
  expect "VLC describes its video" until_ok 60 vlc_describes "$vlc"
  start_unit "$(camera 1 rtsp "rtsp://127.0.0.1:$expiring/test")$(camera 2 rtsp "rtsp://127.0.0.1:$vlc/test")$(
    camera 3 file "$work/a.mp4")$(camera 4 file "$work/b.mkv")"
  expect "the expiring session plays" until_ok 60 fresh 1
  # The keep-alive every 4 s holds the session: every look over 30 s finds
  # a frame of the last two seconds.
  gaps=0
  for _ in $(seq 30); do
    fresh 1 || gaps=$((gaps + 1))
    sleep 1
  done
  expect "30 s without a gap ($gaps stale looks)" test "$gaps" -eq 0
  expect "keep-alive requests in the log" test "$(page /debug/cam1/rtsp.log | grep -c '^GET_PARAMETER ')" -ge 5
  for cam in 1 2 3 4; do
    expect "camera $cam: frames stored and decodable" until_ok 60 decodes "$cam"
  done
  unit_end 5
  ;;
restart)
  video scene.mp4 300
  rtsp=$(free_port)
  serve first --file "$work/scene.mp4" --port "$rtsp"
  port_of first > /dev/null
  start_unit "$(camera 1 rtsp "rtsp://127.0.0.1:$rtsp/test")"
  expect "frames arrive" until_ok 60 fresh 1
  kill -- "-${unit_children[0]}"
  wait "${unit_children[0]}" 2> /dev/null || true
  expect "frames stop with the server" until_ok 30 eval '! fresh 1'
  serve again --file "$work/scene.mp4" --port "$rtsp"
  port_of again > /dev/null
  expect "frames again within 75 s" until_ok 75 fresh 1
  unit_end 5
  ;;
scene)
  dir=${4:?scene needs its folder}
  rm -rf "$dir"
  mkdir -p "$dir"
  # 200 s more of empty road: H.264 tracks end 5000 frames after the
  # vehicle's last sighting.
  "$python" -c 'import json, sys
s = json.load(open(sys.argv[1]))
s["seconds"] += 5000 // s["fps"]
json.dump(s, open(sys.argv[2], "w"))' "$src/examples/demo-scene.json" "$dir/scene.json"
  "$build/bin/scenegen" "$dir/scene.json" "$dir" --h264 > /dev/null
  rm -f "$dir/scene.avi"  # the grey copy for other cameras: over a gigabyte
  # MP4: GStreamer paces it by its times (a raw stream would go in a burst).
  ffmpeg -nostdin -v error -framerate 25 -i "$dir/scene.h264" -c copy -y "$dir/scene.mp4"
  # As many cameras send it: B-frames, so decode order is not display order.
  ffmpeg -nostdin -v error -framerate 25 -i "$dir/scene.h264" -c:v libx264 -preset veryfast -crf 16 -g 25 \
    -bf 2 -pix_fmt yuv420p -y "$dir/scene-bf.mp4"
  # x264 --bframes 3 (B-pyramid), closed and open GOP, in MP4 and as the
  # same stream's raw Annex-B file, which has no times of its own.
  for gop in closed open; do
    gopts=()
    [ "$gop" = closed ] || gopts=(-x264-params open-gop=1)
    ffmpeg -nostdin -v error -framerate 25 -i "$dir/scene.h264" -c:v libx264 -preset veryfast -crf 16 -g 25 \
      -bf 3 "${gopts[@]}" -pix_fmt yuv420p -y "$dir/scene-bf3-$gop.mp4"
    ffmpeg -nostdin -v error -i "$dir/scene-bf3-$gop.mp4" -c copy -bsf:v h264_mp4toannexb -f h264 \
      -y "$dir/scene-bf3-$gop.h264"
  done
  ;;
scene-bf3-*)
  # scene-bf3-GOP-KIND: the file scene-bf3-GOP.KIND; the run as below.
  bf3=${mode#scene-bf3-}
  bf3_file=${4:?the run needs the scene folder}/scene-bf3-${bf3%-*}.${bf3##*-}
  ;&
scene-rtsp | scene-file | scene-file-bframes)
  dir=${4:?the run needs the scene folder}
  DBUS_SYSTEM_BUS_ADDRESS=$(bash "$fixtures/timebus.sh" start "$work/bus" "$build/bin/timedated-standin" true)
  export DBUS_SYSTEM_BUS_ADDRESS
  if [ "$mode" = scene-rtsp ]; then
    serve scene --file "$dir/scene.mp4" --sdp-sets
    source=(--source rtsp --url "rtsp://127.0.0.1:$(port_of scene)/test")
  elif [ "$mode" = scene-file ]; then
    source=(--source file --url "$dir/scene.h264")
  else
    source=(--source file --url "$dir/scene-bf.mp4")
  fi
  [ -z "${bf3_file-}" ] || source=(--source file --url "$bf3_file")
  port=$(free_port)
  "$python" "$fixtures/scene_config.py" "$dir/kovira.json" "$work/run.json" --webserver "$port" \
    --path "$work/evidence" --upload 0 "${source[@]}"
  unit_start "$work" "$build/bin/kovira" "$work/run.json" --tmp-size 3g
  seconds=$(scene_seconds "$dir/scene.json" 60)
  # The checker waits until every track has ended (each ends 5000 frames
  # after its vehicle's last sighting) before it judges the console.
  "$python" "$src/tests/e2e/check_module_run.py" console --truth "$dir/truth.json" --cfg "$work/run.json" \
    --console "$work/console.txt" --wait "$seconds" || failed=1
  page /debug/cameras/ > "$work/cameras.html" || true
  expect "no frame dropped" eval 'grep -qF "camid=1" "$work/cameras.html" && ! grep -q dropframes= "$work/cameras.html"'
  if [ "$mode" = scene-file-bframes ]; then
    expect "B-frames are stored as B-frames" grep -qF "<tr><td>B-frame</td>" <(page /debug/cam1/)
  fi
  [ "$failed" -eq 0 ] || grep -E '^\[(SPD|TRACK|ERR)\]' "$work/console.txt" || true
  unit_end 10
  ;;
*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac
