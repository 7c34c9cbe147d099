-- Drives a headless Ardour session (ardour7-lua, Dummy backend) with the Sonvale VST3 on a stereo
-- track between the test signal's source and its check, both Lua DSP scripts:
--   arg[1] folder for the session and the recordings, arg[2] signal.lua,
--   arg[3] sonvale-listen, arg[4] sonvale-compare.
-- Prints one line per check and "Ardour: every check passed" at the end when all of them passed.

local folder, signalScript, listenTool, compareTool = arg[1], arg[2], arg[3], arg[4]
dofile (signalScript)

local sampleRate = 48000
local sessionName = "sonvale"
local sessionFolder = folder .. "/session"
local failures = 0

-- Ardour prints its own output through a buffered stream; checks go unbuffered to stderr, so
-- that a crash still leaves every line written before it.
local function say (text) io.stderr:write (text .. "\n") end

local function check (passed, what)
	say ((passed and "ok:   " or "FAIL: ") .. what)
	if not passed then failures = failures + 1 end
	return passed
end

local function run (command)
	local _, _, status = os.execute (command)
	return status
end

local function shellQuote (text) return "'" .. text:gsub ("'", "'\\''") .. "'" end

-- Sockets bound to the plug-in's UDP port in this network namespace.
local function socketsOnPort ()
	local pipe = io.popen ("ss -Hanu 'sport = :49320' | wc -l")
	local count = tonumber (pipe:read ("a"))
	pipe:close ()
	return count
end

local function waitFor (condition, seconds)
	for _ = 1, seconds * 20 do
		if condition () then return true end
		sleep (0.05)
	end
	return condition ()
end

-- The check script's shared counters (see check.lua).
local function counters (checkProcessor)
	local shm = checkProcessor:to_insert ():plugin (0):to_luaproc ():shmem ()
	return { compared = shm:atomic_get_int (0), differing = shm:atomic_get_int (1),
		firstDiffering = shm:atomic_get_int (2), beforeSignal = shm:atomic_get_int (3) }
end

-- Waits until the check has compared at least `frames` more frames, then reports what it found.
local function expectExactAfter (checkProcessor, from, frames, what)
	waitFor (function () return counters (checkProcessor).compared >= from + frames end, 5)
	local c = counters (checkProcessor)
	local text = string.format ("%s: %d frames compared, %d frames differ", what, c.compared - from, c.differing)
	if c.differing > 0 then text = text .. string.format (", the first in frame %d", c.firstDiffering) end
	check (c.compared >= from + frames and c.differing == 0, text)
end

local function findTrack ()
	local track = Session:route_by_name ("Mix")
	assert (not track:isnil (), "the session has no track Mix")
	return track:to_track ()
end

-- The track's plug-in insert named "Sonvale" (nil when there is none) and the check script.
local function findProcessors (track)
	local insert, checkProcessor = nil, nil
	for i = 0, 3 do
		local processor = track:nth_plugin (i)
		if processor:isnil () then break end
		if processor:display_name () == "Sonvale" then insert = processor end
		if processor:display_name () == "Sonvale Test Check" then checkProcessor = processor end
	end
	return insert, checkProcessor
end

local function parameterName (plugin, index)
	local _, descriptor = plugin:get_parameter_descriptor (index, ARDOUR.ParameterDescriptor ())
	return descriptor[2].label
end

-- The signal as a 32-bit float stereo WAV from frame 0, long enough to hold any excerpt of
-- `frames` frames, wherever in the period it starts.
local function writeSignalWav (path, frames)
	local file = assert (io.open (path, "wb"))
	local dataBytes = frames * 8
	file:write ("RIFF", string.pack ("<I4", 36 + dataBytes), "WAVE",
		"fmt ", string.pack ("<I4I2I2I4I4I2I2", 16, 3, 2, sampleRate, sampleRate * 8, 8, 32),
		"data", string.pack ("<I4", dataBytes))
	local pieces = {}
	for n = 0, frames - 1 do
		pieces[#pieces + 1] = string.pack ("<ff", signalSample (n, 0), signalSample (n, 1))
		if #pieces == 8192 then
			file:write (table.concat (pieces))
			pieces = {}
		end
	end
	file:write (table.concat (pieces))
	file:close ()
end

local function reportField (path, field)
	local file = io.open (path, "r")
	if not file then return nil end
	local text = file:read ("a")
	file:close ()
	return tonumber (text:match ('"' .. field .. '": *(%-?%d+)'))
end

-- A listener discovers the plug-in inside Ardour, pairs, records, and its recording must be the
-- track's audio bit for bit.
local recordSeconds = 2
local function listenAndCompare (name, mode, protocol)
	local wav, report = folder .. "/" .. name .. ".wav", folder .. "/" .. name .. ".json"
	local command = shellQuote (listenTool) .. " --host 127.0.0.1 --timeout 10 --seconds " .. recordSeconds
		.. " --out " .. shellQuote (wav) .. " --report " .. shellQuote (report)
		.. (mode and (" --mode " .. mode) or "") .. " >" .. shellQuote (folder .. "/" .. name .. ".log") .. " 2>&1"
	if not check (run (command) == 0, name .. ": sonvale-listen discovered, paired and recorded") then
		return
	end
	check (reportField (report, "protocol") == protocol and reportField (report, "sampleRate") == sampleRate
		and reportField (report, "channels") == 2 and reportField (report, "lost") == 0
		and reportField (report, "crcErrors") == 0,
		string.format ("%s: protocol %s, %s Hz, %s channels, %s lost, %s CRC errors", name,
			reportField (report, "protocol"), reportField (report, "sampleRate"), reportField (report, "channels"),
			reportField (report, "lost"), reportField (report, "crcErrors")))
	check (run (shellQuote (compareTool) .. " " .. shellQuote (folder .. "/sent.wav") .. " " .. shellQuote (wav)
		.. " >" .. shellQuote (folder .. "/" .. name .. "-compare.txt") .. " 2>&1") == 0,
		name .. ": the recording equals the track's audio bit for bit")
end

-- A new session with the source and the check on a stereo track that monitors its input.
assert (AudioEngine:set_backend ("None (Dummy)", "", ""), "no Dummy backend")
assert (create_session (sessionFolder, sessionName, sampleRate), "cannot create the session")

local found = nil
for info in ARDOUR.LuaAPI.list_plugins ():iter () do
	if info.name == "Sonvale" and info.type == ARDOUR.PluginType.VST3 then found = info end
end
check (found ~= nil and found.creator == "Sonvale", "Ardour's scan lists the VST3 \"Sonvale\" by \"Sonvale\"")

do
	local track = Session:new_audio_track (2, 2, nil, 1, "Mix", ARDOUR.PresentationInfo.max_order,
		ARDOUR.TrackMode.Normal, true, false):front ()
	track:monitoring_control ():set_value (ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)

	local checkProcessor = ARDOUR.LuaAPI.new_luaproc (Session, "Sonvale Test Check")
	local source = ARDOUR.LuaAPI.new_luaproc (Session, "Sonvale Test Source")
	assert (not checkProcessor:isnil () and not source:isnil (), "the test's DSP scripts are not installed")
	assert (track:add_processor_by_index (checkProcessor, 0, nil, true) == 0)
	assert (track:add_processor_by_index (source, 0, nil, true) == 0)
	assert (waitFor (function () return counters (checkProcessor).compared > 0 end, 5), "the track does not run")

	-- Inserted while the engine runs: the check must see no difference from the very next block.
	check (socketsOnPort () == 0, "port 49320 is free before the plug-in is inserted")
	local before = counters (checkProcessor).compared
	local insert = ARDOUR.LuaAPI.new_plugin (Session, "Sonvale", ARDOUR.PluginType.VST3, "")
	assert (not insert:isnil (), "Ardour cannot create the plug-in")
	assert (track:add_processor_by_index (insert, 1, nil, true) == 0, "Ardour cannot insert the plug-in")
	expectExactAfter (checkProcessor, before, sampleRate, "stereo through the plug-in, from its insertion on")

	local plugin = insert:to_insert ():plugin (0)
	check (plugin:name () == "Sonvale" and plugin:maker () == "Sonvale",
		string.format ("the instance is \"%s\" by \"%s\"", plugin:name (), plugin:maker ()))
	check (insert:signal_latency () == 0, "latency " .. insert:signal_latency ())
	check (plugin:parameter_count () == 1 and parameterName (plugin, 0) == "Bypass",
		string.format ("%d parameter(s), the first \"%s\"", plugin:parameter_count (), parameterName (plugin, 0)))
	check (socketsOnPort () == 1, "the plug-in holds port 49320")

	writeSignalWav (folder .. "/sent.wav", signalPeriod + (recordSeconds + 1) * sampleRate)
	listenAndCompare ("protocol1", nil, 1)
	listenAndCompare ("lossless", "lossless", 2)

	before = counters (checkProcessor).compared
	expectExactAfter (checkProcessor, before, sampleRate / 4, "stereo through the plug-in after streaming")
	check (Session:save_state ("", false, false, false, false, false) == 0, "the session is saved")
end

-- Ardour holds the plug-in as long as Lua holds a reference to it.
collectgarbage ()
close_session ()
check (waitFor (function () return socketsOnPort () == 0 end, 2), "closing the session frees port 49320")

assert (load_session (sessionFolder, sessionName), "cannot reopen the session")
do
	local track = findTrack ()
	local insert, checkProcessor = findProcessors (track)
	check (insert ~= nil and insert:to_insert ():plugin (0):get_info ().type == ARDOUR.PluginType.VST3,
		"the reopened session has the plug-in on its track")
	assert (insert ~= nil and checkProcessor ~= nil)
	expectExactAfter (checkProcessor, 0, sampleRate / 2, "stereo through the reopened plug-in")
	-- Source and check start together here, so a plug-in that delays or drops the first blocks
	-- would show as frames before the signal's first one.
	check (counters (checkProcessor).beforeSignal == 0,
		counters (checkProcessor).beforeSignal .. " frames reach the check before the signal's first frame")
	check (socketsOnPort () == 1, "the reopened plug-in holds port 49320")

	assert (track:remove_processor (insert, nil, true) == 0, "Ardour cannot remove the plug-in")
	insert = nil
	collectgarbage ()
	check (waitFor (function () return socketsOnPort () == 0 end, 2), "removing the plug-in frees port 49320")
end

collectgarbage ()
close_session ()

if failures == 0 then
	say ("Ardour: every check passed")
else
	say ("Ardour: " .. failures .. " check(s) failed")
end
