-- wrk script of the round-trip benchmark: every thread has one connection and
-- one session of its own (an action URL per line of the sessions file), and
-- posts screen replies to it. A reply that is not the expected screen counts
-- as bad.  wrk ... -s session.lua URL -- SESSIONS_FILE PREFIX EXPECT
local threads = {}
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
  table.insert(threads, thread)
end

function init(args)
  local i = 0
  for line in io.lines(args[1]) do
    i = i + 1
    if i == id then path = "/" .. args[2] .. line end
  end
  expect = args[3]
  bad = 0
  body = "field_008=BENCH&McsStatus=+&McsSize=68&McsCount=68"
  headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }
end

function request()
  return wrk.format("POST", path, headers, body)
end

function response(status, hdrs, text)
  if status ~= 200 or not string.find(text, expect, 1, true) then
    bad = bad + 1
    if bad == 1 then first = status .. " " .. string.sub(text or "", 1, 300) end
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    total = total + t:get("bad")
    local first = t:get("first")
    if first then io.write(string.format("FIRST BAD of thread %d: %s\n", t:get("id"), first)) end
  end
  io.write(string.format("BAD=%d\n", total))
end
