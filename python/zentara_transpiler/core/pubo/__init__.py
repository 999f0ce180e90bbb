"""Part of the zentara_transpiler compilation core."""
