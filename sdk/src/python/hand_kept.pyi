
# Declared by hand: the aliases that the declarations of the functions name, and the class
# EEGData, which has no declaration record.
import asyncio

_Bytes = typing.Union[builtins.bytes, builtins.bytearray, typing.Sequence[builtins.int]]
_Done = asyncio.Future[typing.Tuple[()]]

@typing.final
class EEGData:
    r"""
    EEG data structure exchanged between the native side and Python (safe variant that owns its samples as a list)
    """
    @property
    def seq_num(self) -> builtins.int: ...
    @property
    def is_filtered(self) -> builtins.bool: ...
    @property
    def lead_off_status(self) -> builtins.int: ...
    @property
    def eeg_voltages(self) -> builtins.list[builtins.float]: ...
