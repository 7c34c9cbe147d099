-- The known test signal: frame n of channel c (0 or 1) is a pseudo-random float in [-1, 1) with
-- 24 significant bits (never a denormal, so a host that flushes denormals cannot alter it), and
-- the two channels differ, so a swapped or summed channel shows. It repeats every signalPeriod frames.
signalPeriod = 262144

function signalSample (n, c)
	local x = ((n % signalPeriod) * 2 + c + 1) * 0x9E3779B97F4A7C15
	x = (x ~ (x >> 30)) * 0xBF58476D1CE4E5B9
	x = (x ~ (x >> 27)) * 0x94D049BB133111EB
	x = x ~ (x >> 31)
	return ((x >> 40) & 0xFFFFFF) / 8388608.0 - 1.0
end
