"""The simulated device's pieces for system tests, benchmarks and the main
job: each piece has one starter, in the module named after it, which says
what it leaves behind. What a starter returns is a context manager: the end
of its block (`with`, or an ExitStack of a case's pieces) ends what it
started, however the block ends (started_process.Piece, the process every
starter of one process returns).

A script puts this package's parent (tools/) on sys.path and imports the
modules it needs (a system test adds tests/system's `cases`, its runner):

    sys.path.insert(0, os.path.join(<source>, "tools"))
    from simdevice import copro, nginx

    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_data"))
        server = pieces.enter_context(nginx.rtmp(root, port))

API (module: names)
- paths: PROGRAMS, SCRIPTS, SOURCE, program(build, name), script(source, name)
- waits: TIMEOUT, eventually(predicate, timeout), while_progressing(measure, done, quiet)
- ports: free_port(kind), listening(port)
- lines: Lines(process or stream) .expect .expect_at .drain .timed .remove .seen .stamps
- started_process: Piece(argv, end, **popen) .finish .lines, starting(piece)
- processes: interrupt, stop, stop_timed, kill, quit, wait_exit, descendants, program_pid, open_descriptors,
  command_line, resident_kb
- probe: fields, streams, first_stream, packet_times, packet_sizes, count_video_frames, one_line
- scratch: scratch_directory(prefix, mode=0o700), sandboxed(build, scratch, argv), device_tree(scratch)
- copro: simulator(build, channel, *extra, directory), firmware(build, dev, work), send_ring
- copro_sim: Simulator (copro-sim's driver) .command .ask .expect .take .expect_sent .pending .forget .sent
  .buffers .held .stop
- camera: testsrc(width, height, rate, frames), ten_bit_packing(width, height, rate),
  copro_device(build, socket, width, height, rate, *extra), play(build, width, height, rate, frames, *extra)
- gst: plugin_env(build, plugins, registry), audio_plugin_env(build)
- dumps: dumped(directory, id), adts_header(length), join(directory, id, out, adts)
- programs: start(build, name, *arguments, command_prefix, path), nubrix(build, work, *arguments), standin(build),
  standin_command
- host: private_host(scratch), init_scripts(scratch, names), settings(scratch, name, **values), write_program
- kormax: Kormax(build), IDS, CHANGING/FAILED/STOPPED/RUNNING, in_sandbox(build, scratch), end_in_sandbox
- nginx: rtmp(root, port, record, vod, tls_servers), dav(root, port, certificate, key), start(root, config, ports)
- certificates: test_pki(directory), trust(scratch, pki), cloud_hosts(scratch, names), test_cas(scratch)
- srt: live_transmit(url, output)
- cloud: test_cloud(scratch, scenario, *extra, command), stop_test_cloud, record(scratch)
- netns: NetNamespaces(), veth(command_prefix, first, second, first_address, second_address)
- zarp_peer: zarp_peer(build, interface, zarp_id, key_file), ZarpServer(build, scratch, key)
- zarp_flat_peer: zarp_flat_peer(build, interface, peer, *extra, command_prefix, ready)
- ndi: sender(build, name, *extra), receiver(build, source, *extra)
- load: busy_loops(per_core)
- sound: card_directory(scratch), device_options(card, answer_sync), card_prefix(build, card)
"""
