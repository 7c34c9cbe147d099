ardour {
	["type"]    = "dsp",
	name        = "Sonvale Test Check",
	category    = "Utility",
	license     = "MIT",
	author      = "Sonvale",
	description = [[Compares every sample with the known test signal and publishes the counts.]]
}

-- Shared memory, read by the session script: 0 frames compared, 1 frames that differ,
-- 2 the first differing frame (-1 for none), 3 frames that came before the signal's first frame.
function dsp_ioconfig ()
	return { { audio_in = 2, audio_out = 2 } }
end

local frame = -1 -- not yet locked onto the signal's first frame

function dsp_init (rate)
	self:shmem ():allocate (4)
	local shm = self:shmem ()
	shm:atomic_set_int (0, 0)
	shm:atomic_set_int (1, 0)
	shm:atomic_set_int (2, -1)
	shm:atomic_set_int (3, 0)
end

function dsp_run (ins, outs, n_samples)
	for c = 1, 2 do
		if not ins[c]:sameinstance (outs[c]) then ARDOUR.DSP.copy_vector (outs[c], ins[c], n_samples) end
	end

	local shm = self:shmem ()
	local left, right = ins[1]:array (), ins[2]:array ()
	local first = 1
	if frame < 0 then
		-- The source may start later than this script; its first frame marks where checking begins.
		for i = 1, n_samples do
			if left[i] == signalSample (0, 0) and right[i] == signalSample (0, 1) then
				frame, first = 0, i
				break
			end
		end
		shm:atomic_set_int (3, shm:atomic_get_int (3) + (frame < 0 and n_samples or first - 1))
		if frame < 0 then return end
	end

	local differing = 0
	for i = first, n_samples do
		if left[i] ~= signalSample (frame, 0) or right[i] ~= signalSample (frame, 1) then
			if differing == 0 and shm:atomic_get_int (2) < 0 then shm:atomic_set_int (2, frame) end
			differing = differing + 1
		end
		frame = frame + 1
	end
	shm:atomic_set_int (0, shm:atomic_get_int (0) + n_samples - first + 1)
	shm:atomic_set_int (1, shm:atomic_get_int (1) + differing)
end
