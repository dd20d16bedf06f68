/*
 * Holds the command line of ssi-cli as constant data: a row per command with its operands, help,
 * examples, port use and factory, and an option array for those that take options of their own.
 * The rows of kCommands refer to the option arrays by span, so the arrays stand above it and are
 * initialized first. Callers get at the data through commandTable(), which views the whole table,
 * and findCommand(), which picks a row by name; both hand out references into static storage,
 * valid while the program runs. Nothing here is changed after start-up.
 */
#include "command.h"

#include <array>

namespace ssi::cli {
namespace {

// The array's length is deduced from its rows, so a new option needs no count changed. A null
// second field marks a switch without a value. Adjacent string pieces are joined with nothing
// between them, so each line break in the help has to be written as \n: "what would\n" followed by
// "change as diff does" makes two lines, and without the \n the words would run together as
// "wouldchange". The texts only describe; what an option does is up to the command that reads it.
const std::array kWriteOptions{
    OptionRow{"--no-verify", nullptr, "writes without reading the configuration back"},
    OptionRow{"--no-align", nullptr,
               "refuses an unprogrammed multiturn encoder instead of\naligning it"},
    OptionRow{"--dry-run", nullptr,
               "checks FILE and the encoder's type, prints what would\n"
               "change as diff does, and sends no set"},
    OptionRow{"--no-backup", nullptr,
               "writes without keeping a backup first (otherwise no\n"
               "backup, no write: exit 3)"},
};

// Two of write's four options, since restore writes a file the way write does. --no-verify and
// --dry-run are not offered, which agrees with the row's help: a restore comes with its read-back.
// The text of --no-align is a copy of the one in kWriteOptions, so a change of its wording or
// meaning has to be made in both arrays.
const std::array kRestoreOptions{
    OptionRow{"--no-align", nullptr,
               "refuses an unprogrammed multiturn encoder instead of\naligning it"},
    OptionRow{"--no-backup", nullptr, "restores without keeping a backup first"},
};

// --period and --count mean something only together with --follow; without it the command reads
// once. The table has no field for such a dependency, so the texts carry it. As an example,
// --follow --period 100 --count 50 asks for 50 readings with 49 gaps between them, so the last is
// due 49 * 100 = 4900 ms after the first. The least period is described rather than given as a
// number, because it depends on the link.
const std::array kPositionOptions{
    OptionRow{"--follow", nullptr,
               "a reading every period until Ctrl+C, one line each:\n"
               "milliseconds since the first request, position"},
    OptionRow{"--period", "MS",
               "milliseconds between readings with --follow (default\n"
               "and least: the link's minimum period)"},
    OptionRow{"--count", "N", "stops --follow after N readings"},
};

// This --wait shares its name with the global one that Command::run() obeys, but the two cover
// different stretches of time: the global one waits for the port to appear, this one for the
// encoder's answer once the port is open. The default of 60 is only wording, as are the defaults
// in the other arrays: a row holds no default value, so a default changed in a command has to be
// changed in its text here too.
const std::array kAlignOptions{
    OptionRow{"--wait", "S", "waits for the encoder's answer at most S seconds\n(default 60)"},
};

// The trailing true marks the options that may be repeated: --port, --station and --scanner.
// Stations are named by position, so --port /dev/ttyUSB0 --port /dev/ttyUSB1 --station left
// --station right puts "left" on ttyUSB0, and --scanner left=/dev/ttyACM0 then refers to that
// name. With --serial-from EN-2027-000099 as the last number given, the next is EN-2027-000100:
// the six digits keep their width. That --certificates needs --signing-key, and --rework needs
// --ask-serial or --scanner, stands in the texts alone, as a row has no field for it.
const std::array kProgramOptions{
    OptionRow{"--port", "DEVICE", "a station's port, before or after the command", true},
    OptionRow{"--count", "N",
               "stops after N encoders in all, whatever their result;\n"
               "otherwise Ctrl+C stops (once: after the encoders being\n"
               "programmed; twice: at once)"},
    OptionRow{"--station", "NAME",
               "names the stations in the order of the ports (default\nA, B, C, ...)", true},
    OptionRow{"--record", "DB",
               "where the records go: an SQLite file (default\n"
               "ssi-records.sqlite) or postgresql://USER@HOST[:PORT]/DB\n"
               "(the password from PGPASSWORD or ~/.pgpass, never on the\n"
               "command line)"},
    OptionRow{"--ask-serial", nullptr,
               "reads each encoder's serial number as a line from\n"
               "standard input first (one line, one serial number, kept\n"
               "as it is; a line over 100 characters, with control\n"
               "characters or not UTF-8 is refused and asked again); one\n"
               "that the records show verified is refused and asked again"},
    OptionRow{"--scanner", "STATION=PORT",
               "the station's own barcode scanner: a serial port (a\n"
               "device, rfc2217://HOST:PORT or socket://HOST:PORT, at 9600\n"
               "bit/s) whose lines, ended by CR, LF or CR LF, are that\n"
               "station's serial numbers, checked as --ask-serial checks\n"
               "them; that station never reads standard input. A scanner\n"
               "that will not open or is lost is said, and its station\n"
               "takes no more encoders, as if its input were closed",
               true},
    OptionRow{"--serial-from", "SERIAL",
               "allocates each encoder's serial number instead: SERIAL's\n"
               "number at the end counts up keeping its width, from the\n"
               "next one no station (nor another run on the records) was\n"
               "given; a number whose encoder failed goes to the next\n"
               "encoder at that station"},
    OptionRow{"--rework", nullptr,
               "with --ask-serial or --scanner: programs a serial number\n"
               "verified before again, its record naming the earlier one\n"
               "(rework_of_run, rework_of_attempt)"},
    OptionRow{"--allow-draft", nullptr,
               "programs a FILE that says \"released\": false"},
    OptionRow{"--label-printer", "PRINTER",
               "prints a ZPL label for every verified encoder once its\n"
               "record is kept: tcp://HOST[:PORT] (raw, port 9100 by\n"
               "default) or cups:QUEUE (lp -d QUEUE -o raw); a label not\n"
               "printed is said and recorded (label: not printed)"},
    OptionRow{"--certificates", "DIR",
               "writes a signed one-page PDF certificate into DIR for\n"
               "every verified encoder once its record is kept (needs\n"
               "--signing-key); one not written is said and recorded\n"
               "(certificate: not written)"},
    OptionRow{"--signing-key", "FILE",
               "the Ed25519 secret key the certificates are signed with\n"
               "(from ssi-cli certificate key); refused when group or\n"
               "others may read it"},
    OptionRow{"--operator", "NAME",
               "who runs the line, for the records (default the\nlogin name)"},
    OptionRow{"--align-timeout", "S",
               "the longest an alignment may take, in seconds (default\n60)"},
    OptionRow{"--json", nullptr,
               "JSON Lines: one object a station event (found, aligning,\n"
               "written, verified, failed, recorded, labelled, certified,\n"
               "waiting_removal, removed) and the summary"},
};

// The default database has to stay the one named for program, label and line-view, so that a plain
// "records" lists what a plain "program" kept. A --since time without an offset is UTC:
// 2026-12-15T08:30 means 08:30 UTC, while the same time with +01:00 means 07:30 UTC. In CSV a cell
// such as =1+1 comes out as '=1+1, so a reader that needs the exact text has to allow for the
// added quote or take --json. Not all of these options only read: --forward and --retry move
// journal rows, and --create-views changes the database.
const std::array kRecordsOptions{
    OptionRow{"--record", "DB",
               "the records to read (default ssi-records.sqlite), or\n"
               "postgresql://USER@HOST[:PORT]/DB[?PARAMETER=VALUE&...]\n"
               "with libpq's connection parameters (sslmode,\n"
               "connect_timeout, ...; never a password)"},
    OptionRow{"--since", "DATE",
               "from DATE on: 2026-12-15 or 2026-12-15T08:30, UTC\nunless an offset is given"},
    OptionRow{"--csv", nullptr,
               "CSV for a spreadsheet, a header naming each column; a\n"
               "text cell starting with =, +, -, @, a tab or a CR gets a '\n"
               "first so that no spreadsheet runs it as a formula"},
    OptionRow{"--json", nullptr, "one JSON object a record (JSON Lines)"},
    OptionRow{"--forward", nullptr,
               "moves what the journal still holds for DB to it and says\n"
               "how many records were forwarded and how many still wait"},
    OptionRow{"--journal", nullptr,
               "lists what waits in the journal for DB, and why each row\n"
               "set aside was (the database refused it, or it is no record)"},
    OptionRow{"--retry", nullptr,
               "with --journal: puts the rows set aside back in line and\n"
               "forwards them as --forward does"},
    OptionRow{"--create-views", nullptr,
               "makes or replaces the views for dashboards over the records\n"
               "of DB (ssi_results_hourly, ssi_first_pass, ssi_failures)"},
};

// --label-printer and --png are two destinations for the same label: the one prints it, the other
// draws it into a file instead. --record is more than a source here, because after printing the
// record's label column tells how it went. Unlike program, whose --label-printer covers each
// verified encoder of a run, this command takes one serial number and uses its latest verified
// record.
const std::array kLabelOptions{
    OptionRow{"--record", "DB",
               "the records the serial number is looked up in (default\n"
               "ssi-records.sqlite), or postgresql://USER@HOST[:PORT]/DB"},
    OptionRow{"--label-printer", "PRINTER",
               "where the label goes: tcp://HOST[:PORT] or cups:QUEUE"},
    OptionRow{"--png", "FILE", "draws the label into FILE (PNG) instead of printing it"},
};

// The option belongs to one of the command's two actions, which a row cannot express; the text
// says "with verify", and CertificateCommand::parse() enforces it both ways. "certificate verify
// x.pdf" without the option is refused, and so is "certificate key k --public-key p", since key
// writes the public half to k.pub itself.
const std::array kCertificateOptions{
    OptionRow{"--public-key", "FILE.pub",
               "with verify: the public key of the signing key that\n"
               "program --signing-key was given"},
};

const std::array kLineViewOptions{
    OptionRow{"--record", "DB",
               "the line's records (default ssi-records.sqlite), or\n"
               "postgresql://USER@HOST[:PORT]/DB as for records; a user\n"
               "that may only read will do"},
    OptionRow{"--listen", "HOST:PORT",
               "where the page is served (default 127.0.0.1:8080); an\n"
               "address other than loopback only with --token-file"},
    OptionRow{"--token-file", "FILE",
               "a file readable by its owner alone whose first line\n"
               "(16 characters or more) every client must show, as\n"
               "?token= or Authorization: Bearer"},
    OptionRow{"--quiet-minutes", "N",
               "a station without a record for N minutes is shown as not\n"
               "heard of (default 10)"},
};

// The command's own --json, written after its name ("ssi-cli ports --json"), while the examples of
// read and position use the global one before the name ("ssi-cli --json read"). The keys listed
// are what scripts depend on: a port without a by-path name still has the key, with null as its
// value, so a script can look it up without testing for it first. Renaming a key in the output
// means changing this text as well.
const std::array kPortsOptions{
    OptionRow{"--json", nullptr,
               "one JSON object: \"schema\" and \"ports\", each port with its\n"
               "path, usb, serial_number, description, manufacturer,\n"
               "by_path (null where it has none) and cable (true or false)"},
};

// A slot's value has a name before the equals sign and a port after it: A=usb-serial:FT1ABC23 is
// slot A on the cable with USB serial number FT1ABC23, wherever it is plugged in, while
// B=/dev/ttyUSB1 is tied to that place. The trailing true lets --slot be given once for each slot.
// --listen adds a WebSocket to the Unix socket and does not replace it. Mode 0600 lets the
// socket's owner alone read and write it, and 0700 keeps others out of its folder; the WebSocket
// has no such file modes, hence the token for addresses other than loopback.
const std::array kServeOptions{
    OptionRow{"--slot", "NAME=PORT",
               "a slot and its port, given once a slot: a device (bound\n"
               "to that place, best a /dev/serial/by-path link, and to\n"
               "the cable first seen there), usb-serial:SERIAL (the cable\n"
               "with that USB serial number, wherever it is plugged in),\n"
               "rfc2217://HOST:PORT or socket://HOST:PORT; without\n"
               "--slot, each programming cable plugged in",
               true},
    OptionRow{"--socket", "PATH",
               "the Unix socket (default\n"
               "$XDG_RUNTIME_DIR/ssi-programmer/serve.sock; mode 0600, its\n"
               "folder 0700)"},
    OptionRow{"--listen", "HOST:PORT",
               "also serves the methods over a WebSocket at\n"
               "ws://HOST:PORT/rpc, one JSON-RPC message a WebSocket\n"
               "message (printed on standard output); an address other\n"
               "than loopback only with --token-file"},
    OptionRow{"--token-file", "FILE",
               "a file readable by its owner alone whose first line\n"
               "(16 characters or more) every WebSocket client must\n"
               "show, as ?token= or Authorization: Bearer"},
};

// The fields are positional, in the order CommandEntry declares them, so a new field in the middle
// would shift all rows. A null third field means that no operand is demanded: restore has "[FILE]"
// with null and can run without one, whereas write has "FILE" with "a FILE" to name what is
// missing. Empty braces in the fourth place give an empty span. Names have to be unique, because
// findCommand() stops at the first match. PortUse::One suits commands built on Command, which
// opens the port; serve has None and takes its ports from --slot instead.
const std::array kCommands{
    CommandEntry{"identify",
                 "",
                 nullptr,
                 {},
                 "Asks the device type and the programmed flag and prints both.",
                 PortUse::One,
                 makeIdentifyCommand,
                 "ssi-cli identify\n"
                 "ssi-cli --port /dev/ttyUSB1 --baud 19200 identify\n"},
    CommandEntry{"read",
                 "",
                 nullptr,
                 {},
                 "Reads the whole configuration: device, output code, full scale, turns\n"
                 "(multiturn), counts per turn (multiturn) and the programmed flag.",
                 PortUse::One,
                 makeReadCommand,
                 "ssi-cli read\n"
                 "ssi-cli --json read > encoder.json\n"},
    CommandEntry{"save",
                 "FILE",
                 "one FILE",
                 {},
                 "Reads the configuration and writes it to FILE as a parameter file.",
                 PortUse::One,
                 makeSaveCommand,
                 "ssi-cli save encoder.json\n"},
    CommandEntry{"write", "FILE", "a FILE", kWriteOptions,
                 "Checks FILE and that the encoder is of its device type, then writes the\n"
                 "output code, the turns (multiturn) and the full scale, each after the\n"
                 "previous acknowledgement, and reads the configuration back to compare\n"
                 "every value. An unprogrammed multiturn encoder is aligned first (turn\n"
                 "its shaft).\n"
                 "Before the first set, the configuration the encoder holds is kept as a\n"
                 "parameter file in $XDG_STATE_HOME/ssi-programmer/backups (or\n"
                 "~/.local/state/ssi-programmer/backups), a new file each write, named by\n"
                 "a number in the order kept, the time, and the device type; the message\n"
                 "says which. When none can be kept, nothing is written (exit 3) unless\n"
                 "--no-backup is given. A first Ctrl+C (or SIGTERM) lets the write finish\n"
                 "with its read-back; a second stops at once (exit 130). A write that ends\n"
                 "before its read-back says which values were acknowledged, what the\n"
                 "encoder may hold, and the restore that puts back what it held.",
                 PortUse::One, makeWriteCommand,
                 "ssi-cli write encoder.json\n"
                 "ssi-cli write --dry-run encoder.json\n"
                 "ssi-cli --port rfc2217://bench:4001 write encoder.json\n"},
    CommandEntry{"diff",
                 "FILE",
                 "a FILE",
                 {},
                 "Reads the encoder and prints each value that differs from FILE: its key,\n"
                 "the encoder's value and the file's. Sends no set. Exit status 0 when they\n"
                 "are equal, 1 when they differ.",
                 PortUse::One,
                 makeDiffCommand,
                 "ssi-cli diff encoder.json\n"},
    CommandEntry{"restore", "[FILE]", nullptr, kRestoreOptions,
                 "Writes FILE, or the newest backup kept by a write (never one kept by a\n"
                 "restore, so a second restore does not undo the first), as write does:\n"
                 "with a backup first (named \"restore\"), its read-back, and the same\n"
                 "Ctrl+C handling. It says which file it writes.",
                 PortUse::One, makeRestoreCommand,
                 "ssi-cli restore\n"
                 "ssi-cli restore saved.json\n"},
    CommandEntry{"position", "", nullptr, kPositionOptions, "Reads the position once.",
                 PortUse::One, makePositionCommand,
                 "ssi-cli position\n"
                 "ssi-cli position --follow --period 100\n"
                 "ssi-cli --json position --follow --count 50 > pos.jsonl\n"},
    CommandEntry{"align", "", nullptr, kAlignOptions,
                 "Aligns an unprogrammed multiturn encoder while its shaft is turned.",
                 PortUse::One, makeAlignCommand,
                 "ssi-cli align --wait 120\n"},
    CommandEntry{"speed",
                 "BPS",
                 "one BPS",
                 {},
                 "Changes the link speed: the encoder acknowledges at the old speed, then\n"
                 "both switch. BPS is one of 1200, 2400, 4800, 9600, 19200, 38400, 57600,\n"
                 "115200.",
                 PortUse::One,
                 makeSpeedCommand,
                 "ssi-cli speed 115200\n"
                 "ssi-cli --baud 115200 read\n"},
    CommandEntry{"program", "FILE", "a parameter file", kProgramOptions,
                 "Production programming: one station per --port, all in parallel. Without\n"
                 "--port, each programming cable (found by its USB identity) gets a station\n"
                 "when it is plugged in, which ends when it is removed; with none plugged\n"
                 "in, the run waits for one. Each station waits for an encoder, checks its\n"
                 "type against FILE, aligns an unprogrammed multiturn encoder (turn its\n"
                 "shaft), writes FILE, reads back and compares, records the result, prints\n"
                 "one line once the record is kept, and waits until the encoder is taken\n"
                 "off (or another takes its place) before the next one; an encoder still\n"
                 "connected is never programmed twice. A summary ends the run.\n"
                 "FILE may name its \"part\", \"revision\" and \"released\"; the first two\n"
                 "go on every record with FILE's SHA-256, and a FILE with \"released\":\n"
                 "false is refused (exit 2, nothing sent) unless --allow-draft is given.\n"
                 "With --ask-serial, --scanner or --serial-from, a serial number that the\n"
                 "records show verified is refused before anything is written, and the\n"
                 "station waits for the next.\n"
                 "Exit status: 0 every encoder programmed and verified and every result\n"
                 "in the records database, 1 not (or no serial number to read), 2 bad\n"
                 "command line or file, 3 a port or the records cannot be opened (nothing\n"
                 "was sent).",
                 PortUse::Many, makeProgramCommand,
                 "ssi-cli program encoder.json\n"
                 "ssi-cli program encoder.json --ask-serial \\\n"
                 "    --port /dev/ttyUSB0 --port /dev/ttyUSB1\n"
                 "ssi-cli program encoder.json --port /dev/ttyUSB0 --port /dev/ttyUSB1 \\\n"
                 "    --scanner A=/dev/ttyACM0 --scanner B=/dev/ttyACM1\n"
                 "ssi-cli program encoder.json --count 20 \\\n"
                 "    --record postgresql://line@db.example.org/production\n"
                 "ssi-cli program encoder.json --serial-from EN-2027-000100 \\\n"
                 "    --record postgresql://line@db.example.org/production\n"},
    CommandEntry{"records", "", nullptr, kRecordsOptions,
                 "Lists the production records with every column (run, attempt, time,\n"
                 "station, port, cable, serial, operator, host, tool_version, file,\n"
                 "file_sha256, device, output_code, full_scale, turns, before, result,\n"
                 "detail, seconds, and where a record holds them part, revision,\n"
                 "serial_source, rework_of_run, rework_of_attempt, label, certificate), or\n"
                 "writes them as CSV or JSON Lines.\n"
                 "Exit status 3 when the records cannot be read or, with --forward, when\n"
                 "records still wait in the journal.",
                 PortUse::None, makeRecordsCommand,
                 "ssi-cli records --since 2026-12-15\n"
                 "ssi-cli records --since 2026-12-15 --csv > batch.csv\n"
                 "ssi-cli records --forward\n"},
    CommandEntry{"label", "SERIAL", "a serial number", kLabelOptions,
                 "Prints the label of the encoder that the records show verified as SERIAL\n"
                 "(its latest record) again: the serial number, part, revision, date and a\n"
                 "DataMatrix of the serial number and the record's id (RUN/ATTEMPT, on two\n"
                 "lines). The record's label column then says whether it was printed.\n"
                 "With --png the label is drawn into a file instead.\n"
                 "Exit status 2 when SERIAL was never verified, 3 when the records cannot\n"
                 "be read, the file cannot be written or the printer does not take the\n"
                 "label.",
                 PortUse::None, makeLabelCommand,
                 "ssi-cli label EN-2027-000100 --label-printer tcp://10.0.0.9:9100\n"
                 "ssi-cli label EN-2027-000100 --label-printer cups:zebra\n"
                 "ssi-cli label --png label.png EN-2027-000100\n"},
    CommandEntry{"certificate", "ACTION FILE", "key FILE or verify FILE.pdf",
                 kCertificateOptions,
                 "key FILE makes a new Ed25519 signing key pair for program --signing-key:\n"
                 "the secret key in FILE, readable by its owner alone, and the public key\n"
                 "in FILE.pub; an existing file is never overwritten.\n"
                 "verify FILE.pdf checks a certificate against the public key: the facts\n"
                 "embedded in it against their signature, then its page (read with\n"
                 "pdftotext) against those facts. Valid: exit status 0; a fact changed\n"
                 "since signing, or a page that shows another: exit status 1, naming the\n"
                 "facts. Exit status 2 for a public key that cannot be used, 3 when a file\n"
                 "cannot be read or written.",
                 PortUse::None, makeCertificateCommand,
                 "ssi-cli certificate key ~/line-signing.key\n"
                 "ssi-cli certificate verify EN-2027-000100_0f1e2d3c-1.pdf \\\n"
                 "    --public-key line-signing.key.pub\n"},
    CommandEntry{"line-view", "", nullptr, kLineViewOptions,
                 "Serves a web page of the line's records until Ctrl+C: a tile per station,\n"
                 "first-pass and final yield, encoders verified an hour against a target,\n"
                 "failures by cause, the latest results and a unit's whole history by its\n"
                 "serial number; ?screen=line for a monitor beside the line. A new record\n"
                 "shows on every open page within a second. It never writes a record.",
                 PortUse::None, makeLineViewCommand,
                 "ssi-cli line-view --record postgresql://viewer@db.example.org/production\n"
                 "ssi-cli line-view --listen 0.0.0.0:8080 --token-file ~/.line-token\n"},
    CommandEntry{"ports", "", nullptr, kPortsOptions,
                 "Lists the serial ports with their USB identity (vendor:product, serial\n"
                 "number, description) and their name under /dev/serial/by-path, and\n"
                 "marks the programming cable (USB 0403:6001, serial FTBRIONBA), the port\n"
                 "a command takes when no --port is given.",
                 PortUse::None, makePortsCommand,
                 "ssi-cli ports\n"
                 "ssi-cli ports --json\n"},
    CommandEntry{"serve", "", nullptr, kServeOptions,
                 "Serves its slots to test stations: a long-lived process that owns its\n"
                 "cables and speaks JSON-RPC 2.0 on a Unix socket, one JSON object a line\n"
                 "(at most 1 MiB). Each --slot names one; without --slot each programming\n"
                 "cable plugged in is a slot, found once a second as program finds them,\n"
                 "named by its place (its /dev/serial/by-path name, else its device) and\n"
                 "gone when the cable is pulled (notifications slot.added, slot.removed).\n"
                 "A slot given a device is bound to that place and to the cable first seen\n"
                 "there: another cable (another USB serial number) plugged in there is\n"
                 "refused until slot.claim is given rebind, and its own cable plugged in\n"
                 "elsewhere is said, not taken. One given usb-serial:SERIAL follows that\n"
                 "cable and says where it went. Either is said on standard error, in\n"
                 "slots.list and as a notification slot.cable. Programming cables all\n"
                 "carry one serial number: only their place tells them apart.\n"
                 "A connection claims a slot (slot.claim), which is then its own until it\n"
                 "releases it or goes, and runs on it identify, read, diff, write (backup,\n"
                 "verify, dry_run, as write does), restore, align (wait), speed (bps: the\n"
                 "slot keeps the new speed), position and follow/unfollow; rpc.discover\n"
                 "describes every method (OpenRPC), slots.list lists the slots. A slot runs\n"
                 "one request at a time; a second gets a busy error. A procedure's events\n"
                 "come as notifications \"event\" (\"position\" while following).\n"
                 "program.start runs the production line of program on the slots it is\n"
                 "given (free or the connection's; the run holds them until it ends), with\n"
                 "program's records and journal (file, record, serial_from, ask_serial with\n"
                 "program.serial, rework, allow_draft, operator, count, align_timeout);\n"
                 "its events come as notifications \"program.event\" (the lines of\n"
                 "program --json), its messages as \"program.say\", its end as\n"
                 "\"program.ended\".\n"
                 "program.status tells each station's state and tallies; program.stop\n"
                 "(mode end_waits as program's Ctrl+C, after_attempt or now) answers once\n"
                 "the run has ended. One run at a time; a connection that goes ends its\n"
                 "run as Ctrl+C would. An error's data gives the outcome and the exit\n"
                 "status this program would give. A client that leaves its answers unread\n"
                 "is dropped. SIGTERM or Ctrl+C stops taking requests, lets writes under\n"
                 "way finish with their read-back and ends alignments and the run's\n"
                 "waits; a second stops at once (exit 130). --baud, --timeout and\n"
                 "--retries hold for every slot.",
                 PortUse::None, makeServeCommand,
                 "ssi-cli serve\n"
                 "ssi-cli serve --slot A=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0\n"
                 "ssi-cli serve --slot A=usb-serial:FT1ABC23 --slot B=/dev/ttyUSB1\n"
                 "ssi-cli --baud 115200 serve --slot A=rfc2217://bench:4001\n"},
    CommandEntry{"help", "[COMMAND]", nullptr, {},
                 "Prints this manual, or with COMMAND that command's usage, options and\n"
                 "examples (as ssi-cli COMMAND --help does).",
                 PortUse::None, makeHelpCommand,
                 "ssi-cli help write\n"},
};

} // namespace

// The array converts to a span, a pointer and a length, so no row is copied and callers need not
// know how many there are. The rows come in the order written above.
std::span<const CommandEntry> commandTable() { return kCommands; }

// The result points into kCommands: the caller does not own it and must not delete it, and it
// stays good for the whole run.
const CommandEntry *findCommand(const QString &name) {
  // The loop variable has to be a reference, because its address is returned; with a copy, the
  // pointer would dangle as soon as the function ended. A linear search is enough for a table this
  // short.
  for (const CommandEntry &c : kCommands) {
    // The comparison takes the whole name and minds case: "write" finds its row, "Write" and "wri"
    // do not.
    if (name == QLatin1String(c.name)) {
      return &c;
    }
  }
  // Reached for an unknown name and also for an empty one, as no row has an empty name. Callers
  // have to test for null before using the entry.
  return nullptr;
}

} // namespace ssi::cli
