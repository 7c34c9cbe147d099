ardour {
	["type"]    = "dsp",
	name        = "Sonvale Test Source",
	category    = "Utility",
	license     = "MIT",
	author      = "Sonvale",
	description = [[Replaces the track's audio with the known test signal, from frame 0 on.]]
}

function dsp_ioconfig ()
	return { { audio_in = 2, audio_out = 2 } }
end

local frame = 0

function dsp_run (ins, outs, n_samples)
	for c = 1, 2 do
		local out = outs[c]:array ()
		for i = 1, n_samples do
			out[i] = signalSample (frame + i - 1, c - 1)
		end
	end
	frame = frame + n_samples
end
