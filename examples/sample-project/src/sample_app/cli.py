import click

from sample_app import __version__


@click.command()
@click.version_option(__version__)
@click.argument("url")
def main(url: str) -> None:
    """Print a one-line summary of the health report at URL."""
    import httpx

    report = httpx.get(url, timeout=10).json()
    failing = [name for name, check in report["checks"].items() if not check["ok"]]
    click.echo("all checks pass" if not failing else "failing: " + ", ".join(failing))
