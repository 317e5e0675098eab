// Fixture of scripts/check-coroutines.py: lines marked BAD must be reported, no other line.
net::awaitable<void> forms() {
  if (auto ec = co_await read()) co_return;                      // BAD
  if (co_await ready()) co_return;                               // BAD
  while (!(co_await more()).Ec) step();                          // BAD
  for (int i = 0; co_await next(i); ++i) step();                 // BAD
  bool both = ok && co_await check();                            // BAD
  auto r = flag ? co_await a() : co_await b();                   // BAD
  co_await send(Options{"name", host});                          // BAD
  co_await send(AddrPort{ip, port});                             // BAD
  co_await run([name]() { use(name); });                         // BAD
  co_await run([=, this]() { use(name); });                      // BAD
  co_await send(buf, {});                                        // BAD

  if (auto s = co_await write(); !s) co_return;
  auto&& moved = co_await take();
  if (a && b) co_await step();
  co_await (up() && down());
  co_await run([&]() { return flag ? 1 : 2; });
  co_await run([this]() -> net::awaitable<void> { co_return; });
  auto n = co_await count() + (x ? 1 : 2);
  co_return co_await finish(std::move(s), "text ? && {");
}
