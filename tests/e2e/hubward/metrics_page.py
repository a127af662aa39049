"""Reading an agent's metrics page from inside the sandbox."""


def scrape(sb, port, address="127.0.0.1", path="/metrics"):
    """curl's CompletedProcess: the answer's head, a blank line, the page (text mode: "\\n" line ends)."""
    return sb.run(["curl", "-sS", "--max-time", "5", "-D", "-", f"http://{address}:{port}{path}"])


def page_of(result):
    """(head, page) of a scrape that answered."""
    assert result.returncode == 0 and "\n\n" in result.stdout, result
    return result.stdout.split("\n\n", 1)


def samples(page):
    """{series: value} of every sample line."""
    out = {}
    for line in page.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            out[series] = float(value)
    return out
